// The channel stress rounds' judge: request texts, the statuses each cause
// may give, and the order of a stream's messages.
#include "testing/rillet/stress_judge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <sstream>

#include "core/context.h"
#include "core/syserror.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rillet::stresstest {
namespace {

// Judges outcomes against recorded facts and answers with text, where an empty string means the
// outcome is explained. unexplained() takes a status, finds the first kind it matches, and hands
// cancellations, deadlines and clean stream ends to the helpers below. Request texts tie a
// server's view to the request: requestText writes the tag, tagOf reads it back, and streamLedger
// uses it to judge order. serverLog and addressLists record events as they come, each under its
// own mutex, for checks made afterwards. The words in this array are indexed by the enum's values,
// so both must keep the same order.
constexpr std::array<std::string_view, 6> kBehaviours = {"echo", "stall", "never", "fail", "end", "echofail"};

// The message of the status `err` carries, without its code; empty for
// an error that carries none.
std::string statusMessage(const core::Error& err) {
  const std::optional<::status::Status> st = ::status::FromError(err).first;
  return st.has_value() ? std::string(st->msg()) : std::string();
}

// Both the rpc status code and the context's own error count, so the verdict does not depend on
// which form reached the caller.
bool isCancelled(const core::Error& err) {
  return rpcstatus::IsCode(err, rpcstatus::Canceled) || core::Is(err, core::Canceled());
}

bool isDeadlineExceeded(const core::Error& err) {
  return rpcstatus::IsCode(err, rpcstatus::DeadlineExceeded) || core::Is(err, core::DeadlineExceeded());
}

// Counts in whole microseconds first, so that fractions of a millisecond survive: 1500 us gives
// "1.5 ms".
std::string millisText(core::Duration d) {
  std::ostringstream out;
  out << static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0 << " ms";
  return out.str();
}

// Cancelled only once a cancel of its context (or an ancestor) had begun,
// and never where its context ended by its deadline first.
std::string cancelledUnexplained(const facts& f) {
  // The checks below dereference cancelBegun, so its absence has to be settled first.
  if (!f.cancelBegun.has_value()) return "cancelled, though no cancel of its context or an ancestor had begun";
  // The core records when the cancel came: one begun once its call's
  // deadline passed came after the deadline.
  if (f.callDeadline.has_value() && *f.cancelBegun >= *f.callDeadline) {
    return "cancelled, though its call's deadline passed before any cancel of its context or an ancestor began";
  }
  // Catches a cancel that came too late when callDeadline is unknown: the context's own error
  // still tells that its deadline won.
  if (core::Is(f.ctxErr, core::DeadlineExceeded())) {
    return "cancelled, though its context ended by its deadline before the cancel";
  }
  // A cancel may have begun without having reached this context yet; no error, or any other one,
  // is not enough.
  if (!core::Is(f.ctxErr, core::Canceled())) return "cancelled, though its context was not cancelled when it returned";
  return {};
}

// Deadline exceeded only once its deadline passed, and never where its
// context was cancelled (the cancel returned) before the deadline.
std::string deadlineUnexplained(const facts& f) {
  if (!f.deadline.has_value()) return "deadline exceeded, though it had no deadline";
  // Returned at 10 ms with a deadline at 20 ms: 12 < 20, so it is reported as 10 ms early. A
  // deadline at 11 ms passes.
  if (f.returned + kDeadlineTolerance < *f.deadline) {
    return "deadline exceeded " + millisText(*f.deadline - f.returned) + " before its deadline";
  }
  // Needs a cancel that had returned, since one merely begun may not have taken effect. Returned
  // at 0 with a deadline at 9 ms is a contradiction; returned at 8 ms with a deadline at 5 ms is
  // not.
  if (f.cancelReturned.has_value() && *f.cancelReturned + kDeadlineTolerance < *f.deadline &&
      core::Is(f.ctxErr, core::Canceled())) {
    return "deadline exceeded, though its context was cancelled " + millisText(*f.deadline - *f.cancelReturned) +
           " before its deadline";
  }
  return {};
}

std::string endOfInputUnexplained(const facts& f) {
  // A stream closed before any send returned ok may end cleanly whatever behaviour its requests
  // name.
  if (f.how == behaviour::end || f.closedBeforeAnySend) return {};
  if ((f.how == behaviour::echo || f.how == behaviour::stall || f.how == behaviour::echoFail) && f.halfClosed) return {};
  if (f.how == behaviour::fail) return "the stream ended cleanly where the server failed";
  return "the stream ended cleanly where the server had not ended it";
}

}  // namespace

// The index is not checked: `b` must be one of the enum's named values.
std::string_view nameOf(behaviour b) { return kBehaviours[static_cast<size_t>(b)]; }

behaviour behaviourOf(std::string_view text) {
  // Without a space find gives npos and the whole text is the word. The word must match in full,
  // so "failing" is not "fail".
  const std::string_view word = text.substr(0, text.find(' '));
  for (size_t i = 0; i < kBehaviours.size(); ++i) {
    if (kBehaviours[i] == word) return static_cast<behaviour>(i);
  }
  return behaviour::echo;
}

std::string requestText(behaviour how, uint64_t id, int64_t seq, size_t pad) {
  std::string text = std::string(nameOf(how)) + " " + std::to_string(id) + "/" + std::to_string(seq);
  // `pad` counts the x's only; the space before them keeps them apart from seq when tagOf reads
  // the text.
  if (pad > 0) text.append(1, ' ').append(pad, 'x');
  return text;
}

std::optional<requestTag> tagOf(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(space + 1);
  // Cuts off the padding; "5/3 xx" becomes "5/3", and a text without padding stays whole.
  rest = rest.substr(0, rest.find(' '));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  requestTag tag;
  const char* idEnd = rest.data() + slash;
  const char* seqEnd = rest.data() + rest.size();
  // from_chars stops at the first character it cannot use, so the end pointers must match too:
  // "2x" parses as 2 but leaves the x. An empty or overflowing number sets ec. A negative seq
  // passes here and is refused by streamLedger::received.
  const auto id = std::from_chars(rest.data(), idEnd, tag.id);
  const auto seq = std::from_chars(idEnd + 1, seqEnd, tag.seq);
  if (id.ec != std::errc() || id.ptr != idEnd || seq.ec != std::errc() || seq.ptr != seqEnd) return std::nullopt;
  return tag;
}

core::Error handlerFailure() { return rpcstatus::AppErrorStatus(kFailCode, "stress: the handler failed").Err(); }

// Looks at the application code alone, not at the message.
bool isHandlerFailure(const core::Error& err) {
  const rpcstatus::ApplicationError app = rpcstatus::IsApplicationError(err);
  return app.is_application && app.code == kFailCode;
}

// The code alone is not enough, since lost connections are Unreachable too; the message tells them
// apart.
bool isClosingStatus(const core::Error& err) {
  return rpcstatus::IsCode(err, rpcstatus::Unreachable) && err.Message() == rpc::statusClosing().Message();
}

// Works by exclusion for Unreachable, where any message not ruled out counts as lost, and by
// inclusion for everything else.
bool isLostConnection(const core::Error& err) {
  if (rpcstatus::IsCode(err, rpcstatus::Unreachable)) {
    if (isClosingStatus(err)) return false;
    const std::array<std::reference_wrapper<const core::Error>, 8> damaged = {
        rpc::errChecksum(),         rpc::errMissingAuth(),   rpc::errMissingChecksum(), rpc::errUnexpectedAuth(),
        rpc::errLengthChecksum(),   rpc::errAuthTooLong(),   rpc::errMessageTooLong(),  rpc::errUnexpectedHTTP()};
    for (const core::Error& d : damaged) {
      if (err.Message() == d.Message()) return false;
    }
    return true;
  }
  // Other server errors, such as "internal error", are no sign of a lost connection.
  if (rpcstatus::IsCode(err, rpcstatus::ServerError)) return statusMessage(err) == "server connection lost";
  // An error that carries any other status stops here, so the tests below see only errors that
  // arrived without one.
  if (::status::FromError(err).first.has_value()) return false;
  return core::Is(err, core::EndOfInput()) || core::Is(err, core::UnexpectedEndOfInput()) ||
         core::As<core::SysError>(err) != nullptr;
}

// The first test that recognises `err` decides and no later one is tried, so the order of the
// tests is part of the rules.
std::string unexplained(const facts& f, const core::Error& err) {
  // An ok is questioned for whole calls only; a single send or receive may succeed before its
  // stream fails.
  const bool call = f.kind == opKind::unary || f.kind == opKind::legacy;
  if (!err) {
    if (call && f.how == behaviour::fail) return "ok where the server failed";
    if (call && f.how == behaviour::never) return "ok where the server never answers";
    return {};
  }
  if (isClosingStatus(err)) {
    // Only a closing channel excuses this status. A cut or move changes the wording, not the
    // verdict.
    if (f.closing) return {};
    return f.lostExplained ? "the closing status on a channel that was not closing, around a cut or move"
                           : "the closing status on a channel that was not closing";
  }
  if (isCancelled(err)) return cancelledUnexplained(f);
  if (isDeadlineExceeded(err)) {
    // A flow-controlled send waits for tokens the server grants as it
    // reads; a server that reads never leaves it waiting for good: only
    // its context's deadline (passed when it returned) ends it so.
    const bool serverReads = f.how == behaviour::echo || f.how == behaviour::echoFail || f.how == behaviour::never;
    // Either sign is enough. Returned at 10 ms, a context deadline at 0 has passed while one at
    // 1000 ms has not, which leaves the method's deadline as the cause.
    const bool ctxDeadlinePassed = core::Is(f.ctxErr, core::DeadlineExceeded()) ||
                                   (f.ctxDeadline.has_value() && *f.ctxDeadline <= f.returned + kDeadlineTolerance);
    if (f.flowControlled && serverReads && (f.kind == opKind::send || f.kind == opKind::closeSend) &&
        !ctxDeadlinePassed) {
      return "a flow-controlled stream's send ended only by its method's deadline, though its server reads";
    }
    // Reached also by flow-controlled sends to a server that stalls, where running into the
    // method's deadline is expected.
    return deadlineUnexplained(f);
  }
  if (isHandlerFailure(err)) {
    return f.how == behaviour::fail || f.how == behaviour::echoFail
               ? std::string()
               : "the handler's failure from a server that did not fail";
  }
  // Must come before the lost connection test, which also accepts a bare end of input and would
  // let a cut excuse a wrong clean end.
  if (f.kind == opKind::recv && core::Is(err, core::EndOfInput())) return endOfInputUnexplained(f);
  if (err == rpc::errInsufficientQuota()) {
    // Once a server ended its stream cleanly no grant of it comes: a
    // flow-controlled send its tokens no longer cover answers at once.
    return f.kind == opKind::send && f.flowControlled && f.how == behaviour::end
               ? std::string()
               : "\"not enough tokens\" where the server had not ended the flow-controlled stream";
  }
  if (err == rpc::streamClosed()) {
    return f.halfClosed ? std::string() : "\"stream closed\" on a stream not half-closed before";
  }
  if (isLostConnection(err)) {
    // Tested before lostExplained on purpose: a cut does not excuse a call that could have been
    // sent again to a backend that was up.
    if (f.resendable && f.backendUp) {
      return "a lost connection's status on a call the core resends (not fail-fast, no answer byte), while a "
             "backend of its channel was up";
    }
    if (f.lostExplained) return {};
    return f.closing ? "a connection's failure on a closing channel, with no cut or move around it"
                     : "a connection's failure with no cut or move around it";
  }
  // Anything not recognised above is reported, even around a cut.
  return "a status no cause explains";
}

// The number is the message's index in sends_, so entries are never removed. It stays inFlight
// until sent() is called for it.
int64_t streamLedger::number() {
  std::lock_guard held(mu_);
  sends_.push_back(sendState::inFlight);
  return static_cast<int64_t>(sends_.size()) - 1;
}

// `seq` must come from number(); it is used as an index unchecked.
void streamLedger::sent(int64_t seq, bool ok) {
  std::lock_guard held(mu_);
  sends_[static_cast<size_t>(seq)] = ok ? sendState::ok : sendState::failed;
}

void streamLedger::halfClosed() {
  std::lock_guard held(mu_);
  // Only the first half-close counts. With nothing numbered yet it stores 0, which still differs
  // from the -1 of an open stream.
  if (beforeHalfClose_ < 0) beforeHalfClose_ = static_cast<int64_t>(sends_.size());
}

std::string streamLedger::received(std::string_view text) {
  const std::optional<requestTag> tag = tagOf(text);
  // id_ never changes, so this needs no lock.
  if (!tag.has_value() || tag->id != id_) {
    return "received \"" + std::string(text.substr(0, 64)) + "\", not a message of this stream";
  }
  std::lock_guard held(mu_);
  const int64_t seq = tag->seq;
  // Also keeps the index into sends_ below in range.
  if (seq < 0 || seq >= static_cast<int64_t>(sends_.size())) {
    return "received message " + std::to_string(seq) + ", never sent";
  }
  if (seq == lastReceived_) return "received message " + std::to_string(seq) + " twice";
  if (seq < lastReceived_) {
    return "received message " + std::to_string(seq) + " after message " + std::to_string(lastReceived_);
  }
  // Every message between was sent before this one and its send returned
  // (the send lock orders them): only one whose send failed may be missing.
  std::string why;
  // After message 0, receiving 2 looks at 1 alone, which is fine if its send failed. As a first
  // message, 1 looks at 0 and reports it lost if it was sent ok or is still inFlight.
  for (int64_t s = lastReceived_ + 1; s < seq && why.empty(); ++s) {
    if (sends_[static_cast<size_t>(s)] != sendState::failed) {
      why = "message " + std::to_string(s) + " lost: message " + std::to_string(seq) + " came next";
    }
  }
  // Moves on even after a gap, so that one lost message is reported once and not again by each
  // later one.
  lastReceived_ = seq;
  return why;
}

int64_t streamLedger::outstanding() {
  std::lock_guard held(mu_);
  int64_t n = 0;
  // Adds one for each true comparison; messages failed or still in flight are not counted.
  for (size_t s = static_cast<size_t>(lastReceived_ + 1); s < sends_.size(); ++s) n += sends_[s] == sendState::ok;
  return n;
}

std::string streamLedger::missingBefore(int64_t n) {
  std::lock_guard held(mu_);
  const int64_t sent = static_cast<int64_t>(sends_.size());
  const int64_t next = lastReceived_ + 1;
  // `n` may exceed what was numbered, hence the min. With n = 2 and 0 received last, 1 is missing;
  // with 1 received last, nothing is.
  if (next >= std::min(n, sent)) return {};
  return "message " + std::to_string(next) + ", echoed before the server failed, never arrived before its failure";
}

std::string streamLedger::missingAtEnd() {
  std::lock_guard held(mu_);
  // While the stream is open beforeHalfClose_ is -1, so the loop does not run and nothing is
  // reported.
  for (int64_t s = lastReceived_ + 1; s < beforeHalfClose_; ++s) {
    if (sends_[static_cast<size_t>(s)] == sendState::ok) {
      return "message " + std::to_string(s) + ", sent before the half-close, never arrived before the clean end";
    }
  }
  return {};
}

// One id can arrive several times, so receipts are appended and running is a count, not a flag.
void serverLog::received(uint64_t id, receipt r) {
  std::lock_guard held(mu_);
  record& rec = records_[id];
  rec.receipts.push_back(r);
  ++rec.running;
}

void serverLog::named(int serial, std::string address) {
  std::lock_guard held(mu_);
  addresses_[serial] = std::move(address);
}

std::string serverLog::addressOf(int serial) {
  std::lock_guard held(mu_);
  auto it = addresses_.find(serial);
  return it != addresses_.end() ? it->second : std::string();
}

// Must follow a received() of the same id, or running goes below zero. It wakes all waiters
// because each may wait for different ids.
void serverLog::ended(uint64_t id) {
  std::lock_guard held(mu_);
  record& rec = records_[id];
  --rec.running;
  rec.lastEnd = core::Now();
  ended_.notify_all();
}

// Uses find rather than [], so that asking about an unknown id leaves no record behind; receipts()
// does the same.
std::optional<core::Time> serverLog::lastEnd(uint64_t id) {
  std::lock_guard held(mu_);
  auto it = records_.find(id);
  return it != records_.end() ? it->second.lastEnd : std::nullopt;
}

std::vector<serverLog::receipt> serverLog::receipts(uint64_t id) {
  std::lock_guard held(mu_);
  auto it = records_.find(id);
  return it != records_.end() ? it->second.receipts : std::vector<receipt>{};
}

std::vector<uint64_t> serverLog::awaitEnded(const std::vector<uint64_t>& ids, core::Time until) {
  std::unique_lock held(mu_);
  auto running = [&] {
    std::vector<uint64_t> out;
    for (const uint64_t id : ids) {
      auto it = records_.find(id);
      // An id no server received counts as not running, so a request that never arrived holds
      // nobody up.
      if (it != records_.end() && it->second.running > 0) out.push_back(id);
    }
    return out;
  };
  // Looks again after every wake, which may be spurious or for another id. A time already passed
  // gives the current answer without waiting.
  for (;;) {
    std::vector<uint64_t> left = running();
    const core::Time now = core::Now();
    if (left.empty() || now >= until) return left;
    ended_.wait_for(held, until - now);
  }
}

void addressLists::given(std::vector<std::string> addrs, core::Time at) {
  std::lock_guard held(mu_);
  lists_.push_back({.addrs = std::move(addrs), .given = at, .applied = std::nullopt});
}

void addressLists::dropped() {
  std::lock_guard held(mu_);
  // A list already applied is never removed, which keeps applied_ within the size of lists_.
  if (lists_.size() > applied_) lists_.pop_back();
}

void addressLists::applied(core::Time at) {
  std::lock_guard held(mu_);
  // applied_ is both the count and the index of the oldest list not applied. A call with none
  // pending is ignored.
  if (applied_ < lists_.size()) lists_[applied_++].applied = at;
}

std::pair<size_t, size_t> addressLists::counts() {
  std::lock_guard held(mu_);
  return {lists_.size(), applied_};
}

bool addressLists::listedDuring(const std::string& addr, core::Time from, core::Time to) {
  std::lock_guard held(mu_);
  // Lists are kept in the order given, so the first one given after `to` ends the search.
  for (size_t i = 0; i < lists_.size() && lists_[i].given <= to; ++i) {
    const std::optional<core::Time> replaced = i + 1 < lists_.size() ? lists_[i + 1].applied : std::nullopt;
    // The bound is inclusive: a replacement applied at 20 puts the old list out of use for a call
    // from 20, but not for one from 15.
    if (replaced.has_value() && *replaced <= from) continue;
    const std::vector<std::string>& addrs = lists_[i].addrs;
    if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end()) return true;
  }
  return false;
}

std::string wireDeadlineUnexplained(const serverLog::receipt& r, core::Time start, std::optional<core::Time> deadline) {
  if (!deadline.has_value()) {
    return r.left.has_value() ? "the server was sent " + millisText(std::chrono::duration_cast<core::Duration>(
                                                             std::chrono::duration<double>(*r.left))) +
                                    " left, for an operation with no deadline"
                              : std::string();
  }
  if (!r.left.has_value()) return "the server was sent no deadline, for an operation with one";
  const core::Time at = r.at + std::chrono::duration_cast<core::Time::duration>(std::chrono::duration<double>(*r.left));
  // With the start at 0, arrival at 10 ms and a deadline at 100 ms, the accepted range is 98 to
  // 112 ms; 95 ms left gives 105 and fits.
  const core::Time latest = *deadline + (r.at - start) + kDeadlineTolerance;
  if (at >= *deadline - kDeadlineTolerance && at <= latest) return {};
  return "the server was sent a deadline " +
         (at < *deadline ? millisText(*deadline - at) + " before" : millisText(at - latest) + " past the latest") +
         " the operation's allows";
}

std::string handledAgainUnexplained(const std::vector<serverLog::receipt>& copies, bool cutAround) {
  if (copies.size() < 2 || cutAround) return {};
  std::string servers;
  // Keeps arrival order and repeats, so two copies at one server read "#1, #1".
  for (const serverLog::receipt& r : copies) servers += (servers.empty() ? "#" : ", #") + std::to_string(r.server);
  return "its request was handled " + std::to_string(copies.size()) + " times (by the servers " + servers +
         "), with no cut or move of its channel's servers around the call";
}

}  // namespace rillet::stresstest
