// Validation of an in-memory rule: an independent copy with its expressions
// compiled (anchored) and its action picker.
#include <re2/re2.h>

#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpcinjectz2::manager {
namespace {

core::Error Invalid(std::string message) { return status::Error(status::kInvalidArgument, message); }

template <typename... Args>
core::Error Invalidf(std::string_view format, const Args&... args) {
  return Invalid(core::Sprintf(format, args...));
}

// RE2's own logging is turned off because the callers report the failure themselves. The result
// may hold an expression that did not compile, so ok() must be checked before use.
std::unique_ptr<const re2::RE2> Compile(const std::string& text) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<const re2::RE2>(text, options);
}

// The report of an expression that does not compile, per field.
constexpr std::string_view kBadTarget = "rule.RPCTargetRegexp: invalid regular expression %q: %s";
constexpr std::string_view kBadService = "rule.RPCServiceRegexp: invalid regular expression %q: %s";
constexpr std::string_view kBadMethod = "rule.RPCMethodRegexp: invalid regular expression %q: %s";
constexpr std::string_view kBadRemoteUser = "rule.RemoteUserRegexp: invalid regular expression %q: %s";
constexpr std::string_view kBadPeerCell = "rule.PeerCellRegexp: invalid regular expression %q: %s";

// Step 5, 7 and 9: the expression as written must compile.
core::Error CheckExpression(std::string_view report, const std::string& text) {
  // The plain text is compiled for the check alone. Testing only the anchored form would let
  // "a)(b" through: it is invalid by itself, but wrapped it becomes "^(a)(b)$", which compiles.
  const std::unique_ptr<const re2::RE2> re = Compile(text);
  if (re->ok()) return core::Error();
  return Invalidf(report, text, re->error());
}

// Step 10: the anchored form, kept for use.
core::Error Anchor(std::string_view report, const std::string& text, std::shared_ptr<const re2::RE2>& out) {
  // The parentheses make the anchors apply to the whole expression. "a|b" becomes "^(a|b)$";
  // without them "^a|b$" would also match "ax". An error still quotes the text as written.
  std::shared_ptr<const re2::RE2> re = Compile("^(" + text + ")$");
  if (!re->ok()) return Invalidf(report, text, re->error());
  out = std::move(re);
  return core::Error();
}

// The status a fake error yields, OK statuses included (FromError leaves
// those out, and they are refused below by name).
std::optional<status::Status> StatusOf(const core::Error& err) {
  // The ordinary conversion is tried first. If it yields nothing, the error may still carry a
  // status directly, and an OK status found that way is returned so that CheckFakeError can refuse
  // it with its own message.
  if (std::optional<status::Status> st = status::FromError(err).first) return st;
  const status::StatusCarrier* carrier = core::As<status::StatusCarrier>(err);
  return carrier == nullptr ? std::nullopt : carrier->CarriedStatus();
}

// The index serves only the messages. The checks run from conversion to space to code, so an error
// with both an unknown space and code 0 is reported for its space.
core::Error CheckFakeError(int i, const core::Error& fake) {
  const std::optional<status::Status> st = StatusOf(fake);
  if (!st) return Invalidf("rule.Actions[%d].FakeErrorResponse: Unable to convert fake error status to error: %v", i, fake);
  const std::string space = st->SpaceName();
  // An empty space name is accepted along with the four names listed.
  if (!space.empty() && space != "APP" && space != "RPC" && space != "generic" && space != "ZERO_APP") {
    return Invalidf("rule.Actions[%d].FakeErrorResponse: Unrecognized space: %v", i, space);
  }
  if (st->code() == 0) return Invalidf("rule.Actions[%d].FakeErrorResponse: OK (0) not acceptable for space %v", i, space);
  return core::Error();
}

// One action or none needs no choice, whatever its weight. With two or more, a single non-zero
// weight selects weighted picking, so {0, 5} always picks index 1, while {0, 0, 0} takes turns
// with a limit of 3. Negative weights have been refused before this is called.
std::shared_ptr<picker> PickerFor(const std::vector<int32_t>& weights) {
  if (weights.size() < 2) return std::make_shared<singlePicker>();
  for (const int32_t weight : weights) {
    if (weight != 0) return std::make_shared<weightedPicker>(weights);
  }
  return std::make_shared<roundRobinPicker>(static_cast<int>(weights.size()));
}

}  // namespace

// Works on its own copy, so the caller's rule is not changed and a failure leaves nothing behind.
// The first failed check decides the message, so moving a check changes which error a rule with
// several faults gets.
core::Result<Rule> copyAndValidate(const Rule& r) {
  Rule c = r;
  // Set whatever the caller passed, so a rule that validates comes out enabled.
  c.Enabled = true;
  if (c.Type != kClientSide && c.Type != kServerSide) return Invalidf("rule.Type: invalid type: %v", c.Type);
  if (!c.requestFieldMatch.empty()) return Invalid("rule.RequestFieldMatcher: is not currently supported");
  if (!c.PeerRealmACL.empty()) {
    return Invalid("rule.PeerRealmACL: is not currently supported by this implementation");
  }
  // From here each expression is checked as written, with the side restrictions in between.
  // Compiling for use starts only after all five have passed.
  if (core::Error err = CheckExpression(kBadTarget, c.RPCTargetRegexp)) return err;
  if (core::Error err = CheckExpression(kBadService, c.RPCServiceRegexp)) return err;
  if (core::Error err = CheckExpression(kBadMethod, c.RPCMethodRegexp)) return err;
  // An empty expression is let through on client-side rules, since it counts as not given.
  if (c.Type != kServerSide && !c.RemoteUserRegexp.empty()) {
    return Invalidf("rule.RemoteUserRegexp: only permitted with server-side rules; got type %v", c.Type);
  }
  if (core::Error err = CheckExpression(kBadRemoteUser, c.RemoteUserRegexp)) return err;
  if (c.Type != kClientSide && c.VWFIMaskSet) {
    return Invalidf("rule.VWFIMaskSet: only permitted with client-side rules; got type %v", c.Type);
  }
  if (core::Error err = CheckExpression(kBadPeerCell, c.PeerCellRegexp)) return err;
  // Each call replaces whatever compiled expression came along in the copy, so the compiled form
  // belongs to this copy's text.
  if (core::Error err = Anchor(kBadTarget, c.RPCTargetRegexp, c.targetRE)) return err;
  if (core::Error err = Anchor(kBadService, c.RPCServiceRegexp, c.serviceRE)) return err;
  if (core::Error err = Anchor(kBadMethod, c.RPCMethodRegexp, c.methodRE)) return err;
  if (core::Error err = Anchor(kBadRemoteUser, c.RemoteUserRegexp, c.remoteUserRE)) return err;
  if (core::Error err = Anchor(kBadPeerCell, c.PeerCellRegexp, c.peerCellRE)) return err;
  // Match counts restart at zero here and for each action below, so a rule copied from one already
  // in use does not bring its old counts with it.
  c.Matches = 0;
  if (c.MaxMatches < 0) return Invalidf("rule.MaxMatches: must not be negative, got %d", c.MaxMatches);
  std::vector<int32_t> weights;
  for (size_t i = 0; i < c.Actions.size(); ++i) {
    Action& action = c.Actions[i];
    const int index = static_cast<int>(i);
    if (action.Weight < 0) return Invalidf("rule.Actions[%d].Weight: must not be negative, got %d", index, action.Weight);
    // One weight is kept for each action, in order and zeros included, so the index a picker
    // returns is also the index into Actions.
    weights.push_back(action.Weight);
    action.Matches = 0;
    if (action.Delay.count() < 0) {
      return Invalidf("rule.Actions[%d].Delay: must not be negative, got %d", index, action.Delay.count());
    }
    if (action.MinDelay.count() < 0) {
      return Invalidf("rule.Actions[%d].MinDelay: must not be negative, got %d", index, action.MinDelay.count());
    }
    // An action without a fake error is valid and skips the status checks.
    if (action.FakeErrorResponse) {
      if (core::Error err = CheckFakeError(index, action.FakeErrorResponse)) return err;
    }
  }
  // The picker is built last, from weights that have all been checked. It is new for each copy, so
  // two rules stored from the same source do not share a turn counter.
  c.pickAction = PickerFor(weights);
  return c;
}

}  // namespace rpcinjectz2::manager
