// How a seed draws its script (generate): sequences of draws, each of
// the seed and a constant of its own, that later additions leave as they
// were; and how a script and its parts describe themselves.
#include "testing/rillet/stress_script.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rillet::stresstest {
namespace {

constexpr std::array<std::string_view, 18> kOpNames = {
    "bind",    "drop-stub", "unary",           "legacy", "open",    "send",   "recv",
    "close-send", "drop",   "cancel",          "owner",  "cut",     "move",   "release",
    "call-on-own-task",     "retire",          "restore", "cut-one"};
constexpr std::array<std::string_view, 3> kSourceNames = {"owner's handle", "own pointer", "temporary handle"};
constexpr std::array<std::string_view, 6> kFocusNames = {"", " (read once its call ended)",
                                                         " (short-lived, its context cancelled after its deadline)",
                                                         " (its context cancelled at its first pick)",
                                                         " (its first write under its channel's close)",
                                                         " (several windows' worth sent, then half-closed)"};
constexpr std::array<std::string_view, 6> kTrapActNames = {"cut",         "move",  "owner's close", "cancel",
                                                           "late client", "retire"};

}  // namespace

std::string step::describe() const {
  std::ostringstream out;
  out << nameIn(kOpNames, what);
  switch (what) {
    case op::bind:
      out << " c" << channel << " from the " << nameIn(kSourceNames, from);
      break;
    case op::dropStub:
    case op::release:
      out << " c" << channel;
      break;
    case op::cut:
    case op::retire:
    case op::restore:
      out << " c" << channel;
      if (server >= 0) out << " server " << server;
      break;
    case op::cutOne:
      out << " c" << channel;
      if (server >= 0) out << " server " << server;
      out << (variant == 0 ? " (its newest connection)" : " (its oldest connection)");
      break;
    case op::move:
      out << " c" << channel;
      if (server >= 0) out << " server " << server;
      out << (variant == 0 ? " (new server first)" : " (old server stopped first)");
      break;
    case op::unary:
    case op::legacy:
    case op::ownTaskCall:
      out << " c" << channel << " " << nameOf(how);
      if (padKiB > 0) out << " padded " << padKiB << " KiB";
      if (ownCtx) out << " (own context)";
      break;
    case op::open:
      out << " s" << slot << " c" << channel << " " << nameOf(how);
      if (flow) out << " flow-controlled";
      out << nameIn(kFocusNames, focus);
      if (focus == streamFocus::windows) out << " x" << messages;
      break;
    case op::send:
    case op::recv:
      out << " s" << slot;
      if (messages > 1) out << " x" << messages;
      if (what == op::recv && !waitEmpty) out << " (none if none is outstanding)";
      break;
    case op::closeSend:
    case op::drop:
      out << " s" << slot;
      if (what == op::closeSend && readToEnd) out << " then receive";
      break;
    case op::cancel:
      out << " ctx" << slot;
      break;
    case op::owner:
      out << " c" << channel << " " << nameIn(kModeNames, mode) << " from the " << nameIn(kPlacementNames, where);
      if (where == placement::contextAction) out << " of ctx" << slot;
      if (where == placement::timerAction) out << " after " << deadlineMs << " ms";
      break;
  }
  if (what == op::unary || what == op::legacy || what == op::open ||
      (what == op::owner && (where == placement::optionBefore || where == placement::optionAfter))) {
    if (ctx >= 0) out << " ctx" << ctx;
    if (deadlineMs > 0) out << " deadline " << deadlineMs << " ms";
  }
  return out.str();
}

std::string trapSpec::describe() const {
  std::ostringstream out;
  if (heldClose) return "a close a cut at a focus caused, held";
  out << nameIn(kTrapActNames, what);
  if (ownChannel) out << " (c" << channel << "'s calls only)";
  if (holdsItsCloses) out << " (its closes held)";
  if (streamsOnly) out << (usersOnly ? " (users' streams only)" : " (streams only)");
  if (outlast) out << " (outlasting the wait)";
  if (!releaseAt.empty()) {
    out << " (released at \"" << releaseAt << "\"";
    if (!resumeAt.empty()) out << ", resumed at \"" << resumeAt << "\"";
    out << ")";
  }
  switch (what) {
    case trapAct::cut:
    case trapAct::move:
    case trapAct::retire:
      out << " c" << channel;
      if (server >= 0) out << " server " << server;
      if (what == trapAct::move) out << (variant == 0 ? " (new server first)" : " (old server stopped first)");
      if (settled && drainHeldUs > 0) {
        out << " of a unary call's pick, until its drain decided, then its close held " << drainHeldUs << " us";
      } else if (settled) {
        out << " of a unary call's pick, until applied";
      }
      break;
    case trapAct::owner:
      out << " c" << channel << " (" << nameIn(kModeNames, mode) << ")";
      break;
    case trapAct::cancel:
      out << " ctx" << slot;
      break;
    case trapAct::lateClient:
      if (greets) out << " (greeting first)";
      break;
  }
  return out.str();
}

std::string script::describe() const {
  std::ostringstream out;
  out << channels << " channel(s);";
  for (int c = 0; c < channels; ++c) {
    if (servers[c] > 1) out << " c" << c << " " << servers[c] << " servers;";
    if (firstDial[c].has_value()) {
      out << " the owner of c" << c << " " << nameIn(kModeNames, firstDial[c]->mode) << " "
          << firstDial[c]->delayUs << " us into its first dial;";
    }
  }
  for (size_t k = 0; k < contexts.size(); ++k) {
    out << " ctx" << k
        << (contexts[k].deadlineMs > 0 ? " deadline " + std::to_string(contexts[k].deadlineMs) + " ms"
                                       : std::string(" cancellable"))
        << ";";
  }
  out << "\n";
  for (size_t t = 0; t < threads.size(); ++t) {
    for (size_t i = 0; i < threads[t].size(); ++i) {
      out << "  t" << t << "." << i << " " << threads[t][i].describe() << "\n";
    }
  }
  for (size_t c = 0; c < lastActs.size(); ++c) {
    out << "  end: the owner of c" << c << " " << nameIn(kModeNames, lastActs[c]) << "\n";
  }
  if (quietChannel >= 0) out << "  c" << quietChannel << ": the flow-controlled stream's own, no trap acts there\n";
  if (viewPauseUs > 0) out << "  the statistics pages viewed every " << viewPauseUs << " us\n";
  if (kept) out << "  a connection of its own kept until its health checker sent a check\n";
  if (focus.has_value()) out << "  focus: " << focus->describe() << "\n";
  for (const trapSpec& t : traps) {
    out << "  trap at \"" << t.point << "\": " << t.describe() << ", " << t.times << " pass(es) after "
        << t.skip << ", waited up to " << t.waitUs << " us\n";
  }
  return out.str();
}

std::string drainFocus::describe() const {
  std::string order;
  auto then = [&order](std::string what) { order += (order.empty() ? "" : ", ") + std::move(what); };
  for (size_t i = 0; i <= ends.size(); ++i) {
    if (static_cast<int>(i) == closeAfter) then("the owner closes");
    if (i < ends.size()) then(ends[i] == 0 ? "the first stream ends" : "the second stream ends");
  }
  return "two connections of an address of c" + std::to_string(channel) + " drain from " + std::to_string(delayUs) +
         " us on, then " + order;
}

namespace {

constexpr int kMaxServers = 2;  // servers behind one channel
// A padded request: large enough to queue in the connection's writer behind
// other calls' frames, small enough that a round stays within a few MiB.
constexpr int kMinPadKiB = 64;
constexpr int kMaxPadKiB = 512;

// How often each step and each behaviour is drawn.
constexpr std::array<std::pair<op, int>, 15> kOpWeights = {{{op::bind, 6},
                                                            {op::dropStub, 3},
                                                            {op::unary, 18},
                                                            {op::legacy, 7},
                                                            {op::open, 8},
                                                            {op::send, 12},
                                                            {op::recv, 12},
                                                            {op::closeSend, 5},
                                                            {op::drop, 4},
                                                            {op::cancel, 3},
                                                            {op::owner, 2},
                                                            {op::cut, 3},
                                                            {op::move, 2},
                                                            {op::release, 2},
                                                            {op::ownTaskCall, 1}}};
constexpr std::array<std::pair<behaviour, int>, 5> kBehaviourWeights = {{{behaviour::echo, 50},
                                                                         {behaviour::stall, 12},
                                                                         {behaviour::never, 10},
                                                                         {behaviour::fail, 14},
                                                                         {behaviour::end, 14}}};
// Percentages of the choices drawn from the second sequence.
constexpr int kTwoServersPercent = 30;
constexpr int kFirstDialPercent = 12;
constexpr int kPaddedPercent = 8;
constexpr int kMaxFirstDialDelayUs = 1000;
constexpr int kMaxMessagesPerStep = 4;
constexpr int kWaitEmptyPercent = 30;
// Of the fourth sequence: half-closes a receive follows at once.
constexpr int kReadToEndPercent = 50;
// Of the fifth: the steps turned into address changes (a retire, a
// restore, a cut of one connection), the streams opened flow-controlled or
// echoing then failing, and the calls under a context of their own.
constexpr int kRetirePercent = 3;
constexpr int kRestorePercent = 3;
constexpr int kCutOnePercent = 2;
constexpr int kFlowPercent = 40;
constexpr int kEchoFailPercent = 20;
constexpr int kOwnCtxPercent = 50;
// Of a sixth: the aimed streams a round may open, with the percentage of
// rounds that open each (two chances for the echo that fails).
constexpr std::array<std::pair<streamFocus, int>, 4> kAimedStreams = {{{streamFocus::lateRead, 60},
                                                                       {streamFocus::lateRead, 60},
                                                                       {streamFocus::shortLived, 50},
                                                                       {streamFocus::pickCancel, 50}}};

// The hold points a trap is set at, each with the acts that may land in
// the window it marks: between a check of a connection and its use, inside
// a writer's start and close, between a call's end and its last acts. A
// late client is drawn apart. Each has the most passes a trap there lets go
// by first, about half of what a round passes it (the median over rounds
// of the test's default runs): a trap whose skip outlasts the round's
// passes never fires.
struct trapPlace {
  std::string_view point;
  std::vector<trapAct> acts;
  int maxSkip = 0;
};
const std::vector<trapPlace>& trapPlaces() {
  using enum trapAct;
  static const auto& places = *new std::vector<trapPlace>{
      {"call's connection checked before its write", {owner, cut}, 4},
      {"stream's first message sent", {cut, owner}, 2},
      {"stream's sending task writes", {cut, owner, move}, 7},
      {"writer list takes a frame", {cut, owner}, 12},
      {"writer list makes a ticket", {cut, owner}, 4},
      {"writer list's caller writes its frame", {cut, owner}, 10},
      {"writer task starts", {cut, owner}, 3},
      {"wire connection closes its writer", {owner, cut}, 4},
      {"writer list's close joins its task", {owner, cut}, 8},
      {"backend connection fails its calls", {owner, cancel}, 4},
      {"channel's pick given back", {owner, cut, move}, 5},
      {"parent watch cancels", {cut, owner}, 3},
      {"deadline timer cancels", {cut, owner}, 2},
      {"call's cancel frame sent", {cut, owner}, 7},
      {"loopback stream opens", {cut, move}, 0},
      {"loopback stream writes", {cut, move}, 0},
  };
  return places;
}
// Drawn from a fifth sequence: the pick racing its send (the core's point
// between a call's pick and its send; the balancer's own, between its
// answer and the channel's use of it), with an act that changes what was
// picked.
const std::vector<trapPlace>& pickPlaces() {
  using enum trapAct;
  static const auto& places = *new std::vector<trapPlace>{
      {"call's pick made before its send", {move, cancel, owner, retire}, 6},
      {"stress balancer's pick made", {retire, move, cut}, 6},
  };
  return places;
}
constexpr int kMaxPickTraps = 2;
// Drawn from a sequence of their own: rounds aimed at one window (a
// focus), each a trap with what makes its act land there. A writer list
// making its first ticket with the lock let go, while a cut closes the
// list, the act outlasting the wait; a stream's first message written
// while a cut takes its connection, waited for until the channel saw it
// go, the connection's close held before it fails its calls; a user's
// stream's first write after its connection's last check while the
// owner's close closes the wire, the close held before it fails the
// connection's calls until the write returned.
constexpr int kTicketFocusPercent = 15;
constexpr int kFirstSentFocusPercent = 30;
constexpr int kClosedWriteFocusPercent = 30;
constexpr int kMinFocusWaitUs = 5000;
constexpr int kMaxFocusWaitUs = 20000;
// A close takes longer to reach a connection's close (the watcher's,
// the updater's end) than a cut: the write waits for it this long.
constexpr int kClosedWriteWaitUs = 100000;
// Of a seventh sequence: rounds with a retire of the address a resendable
// unary call just picked, its act waiting (up to kSettledWaitUs) for the
// channel to apply it and bring another backend up, so that the call's
// send meets the retired connection; and rounds with a drainFocus.
constexpr int kSettledRetirePercent = 75;
constexpr int kMaxSettledSkip = 2;
constexpr int kSettledWaitUs = 60000;
constexpr int kDrainFocusPercent = 25;
constexpr int kMaxDrainFocusDelayUs = 30000;
// Of a ninth sequence: rounds whose first steps in a thread include a
// flow-controlled echo on a channel of its own, sent several windows'
// worth of messages (its reader takes each echo), then half-closed. Every
// send past the first window waits for a grant of the server's reads; its
// method deadline ends a send left waiting within the round, far later
// than a sound stream takes on a loaded machine.
constexpr int kWindowsPercent = 50;
constexpr int kMinWindowsMessages = 6;
constexpr int kMaxWindowsMessages = 8;
// Of a tenth sequence: rounds with a resendable unary call alone on a
// channel of its own of two servers, the address it picked retired before
// its send (its connection, serving no other call, closes at once); and
// rounds with a move on a channel of its own, whose stopping server a late
// client dials while the teardown closes its sessions, its session taken
// before the teardown goes on: a dial and a call take longer than the
// trap's wait for other late clients on a loaded machine. The focus thread
// makes a spare call, for a first pick the trap cannot aim at.
// Of an eleventh sequence: the order of a drainFocus's ends and its
// owner's Close (kDrainEndOrders: no end, either stream's, or both in
// either order; the Close before, between or after them).
struct endOrder {
  int n;
  std::array<int, 2> streams;
};
constexpr std::array<endOrder, 5> kDrainEndOrders = {{{0, {}}, {1, {0}}, {1, {1}}, {2, {0, 1}}, {2, {1, 0}}}};
constexpr int kRetiredSendPercent = 40;
constexpr int kRetiredSendCalls = 2;
constexpr int kLateFocusPercent = 30;
constexpr int kLateFocusWaitUs = 250000;
// A stopping server's teardown, where a late client lands.
constexpr std::array<std::string_view, 2> kLatePlaces = {"loopback streams close their sessions",
                                                         "loopback streams join their tasks"};
// Of a twelfth sequence: the pause between a round's views of the
// statistics pages; rounds with a settled retire where a send looked at
// its picked connection (and ran its interceptors) and has not registered
// its call there yet, its act letting the send go on once the retired
// connection's drain decided to close it, and that close wait until the
// send began to write its request (if it does) and a little longer: a send
// that went on into a connection whose drain decided would have its
// request go out before the close fails it.
constexpr int kMinViewPauseUs = 1000;
constexpr int kMaxViewPauseUs = 6000;
constexpr int kSendRetirePercent = 75;
// And the calls to a handler that never answers or stalls, with no
// deadline of their own, that get one, long enough for the request to reach
// the server first: their deadline passes while the handler runs.
constexpr int kHangDeadlinePercent = 60;
constexpr int kMinHangDeadlineMs = 60;
constexpr int kMaxHangDeadlineMs = 250;
// Below the time an answer takes to come back once its request went out.
constexpr int kMaxDrainHeldUs = 300;
// Of a thirteenth sequence: rounds that keep a connection of their own
// until its health checker sent a check, about a second after its last
// write (longer than most rounds, which wait for it at their end: a
// round in five took a fifth of the rounds' time).
constexpr int kKeptPercent = 10;
constexpr int kMinTrapsPerRound = 3;
constexpr int kMaxTrapsPerRound = 9;  // and a late client's
constexpr int kMaxTrapPasses = 3;
constexpr int kMaxOwnerTraps = 1;
constexpr int kMinTrapWaitUs = 1000;
constexpr int kMaxTrapWaitUs = 10000;
// A late client needs a dial before its stream's first message goes out.
constexpr int kLateClientWaitUs = 30000;
// A late client's second client dials up to this long after its second
// stream.
constexpr int kMaxLateFollowUs = 2000;

// A channel (of one server, unless told) after the script's, no step of
// the script names: its index. The round makes it as it makes the others
// and closes it at its end.
int addChannelOfItsOwn(script& sc, int servers = 1) {
  sc.servers.push_back(servers);
  sc.firstDial.emplace_back();
  sc.lastActs.push_back(ownerMode::closeAndLetGo);
  return static_cast<int>(sc.servers.size()) - 1;
}

// One sequence of a seed's draws: the seed mixed with the sequence's own
// constant. A sequence added later draws apart, so the earlier ones draw
// what they drew before.
class draws {
 public:
  draws(uint64_t seed, uint64_t salt) : g_(seed ^ salt) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

 private:
  std::mt19937_64 g_;
};

// A settled retire of a unary call's pick at `point`, its channel (of
// `channels`), its skip and its passes drawn from `from` in that order.
trapSpec settledRetire(draws& from, std::string_view point, int channels) {
  trapSpec t{.point = point, .what = trapAct::retire};
  t.channel = from.pick(0, channels - 1);
  t.skip = from.pick(0, kMaxSettledSkip);
  t.times = from.pick(1, kMaxTrapPasses);
  t.waitUs = kSettledWaitUs;
  t.settled = true;
  return t;
}

}  // namespace

// The scripts of a seed. The choices added later (two servers, an act during
// the first dial, padding) come from a second sequence of the same seed, so
// the first draws what it drew before and an older seed replays its steps.
script generate(uint64_t seed) {
  draws rng(seed, 0);
  draws more(seed, 0x6a09e667f3bcc908ULL);
  auto oneOf = [&rng](const auto& table) {
    int total = 0;
    for (const auto& [value, weight] : table) total += weight;
    int at = rng.pick(0, total - 1);
    for (const auto& [value, weight] : table) {
      if (at < weight) return value;
      at -= weight;
    }
    return table.front().first;
  };
  script sc;
  sc.seed = seed;
  sc.channels = rng.pick(1, 2);
  for (int c = 0; c < sc.channels; ++c) {
    sc.servers.push_back(more.chance(kTwoServersPercent) ? kMaxServers : 1);
    std::optional<firstDialAct> act;
    if (more.chance(kFirstDialPercent)) {
      act = firstDialAct{.mode = static_cast<ownerMode>(more.pick(0, 2)),
                         .delayUs = more.chance(30) ? 0 : more.pick(1, kMaxFirstDialDelayUs)};
    }
    sc.firstDial.push_back(act);
  }
  for (int k = 0; k < kContexts; ++k) sc.contexts.push_back({.deadlineMs = rng.chance(40) ? rng.pick(5, 150) : 0});
  const int threads = rng.pick(4, 8);
  for (int t = 0; t < threads; ++t) {
    std::vector<step>& steps = sc.threads.emplace_back();
    const int n = rng.pick(3, 24);
    for (int i = 0; i < n; ++i) {
      step s;
      s.what = oneOf(kOpWeights);
      s.channel = rng.pick(0, sc.channels - 1);
      s.slot = rng.pick(0, kStreams - 1);
      s.how = oneOf(kBehaviourWeights);
      s.from = static_cast<source>(rng.pick(0, 2));
      s.mode = static_cast<ownerMode>(rng.pick(0, 2));
      s.where = static_cast<placement>(rng.pick(0, sc.channels == 2 ? 11 : 10));
      s.variant = rng.pick(0, 1);
      if (s.what == op::ownTaskCall) s.how = behaviour::echo;
      if (s.what == op::cancel) s.slot = rng.pick(0, kContexts - 1);
      const bool mayHang = s.how == behaviour::stall || s.how == behaviour::never;
      s.ctx = rng.chance(30) ? rng.pick(0, kContexts - 1) : -1;
      s.deadlineMs = rng.chance(mayHang ? 50 : 12) ? rng.pick(1, 60) : 0;
      if (s.what == op::owner) {
        s.how = behaviour::echo;
        if (s.where == placement::contextAction) s.slot = rng.pick(0, kContexts - 1);
        if (s.where == placement::timerAction) s.deadlineMs = rng.pick(0, 20);
      }
      const int server = more.pick(0, kMaxServers - 1);
      if ((s.what == op::cut || s.what == op::move) && sc.servers[s.channel] > 1) s.server = server;
      const bool padded = more.chance(kPaddedPercent);
      const int padKiB = more.pick(kMinPadKiB, kMaxPadKiB);
      if ((s.what == op::unary || s.what == op::legacy) && padded) s.padKiB = padKiB;
      const int messages = more.pick(1, kMaxMessagesPerStep);
      if (s.what == op::send || s.what == op::recv) s.messages = messages;
      s.waitEmpty = more.chance(kWaitEmptyPercent);
      steps.push_back(s);
    }
  }
  for (int c = 0; c < sc.channels; ++c) {
    sc.lastActs.push_back(rng.chance(50) ? ownerMode::closeAndLetGo : ownerMode::letGo);
  }
  // The traps, from a third sequence: the first two draw what they drew
  // before.
  draws third(seed, 0xbb67ae8584caa73bULL);
  int owners = 0;
  // A trap at one of `places`, drawn from `from`. A closed channel leaves
  // the rest of the round little to do: `instead` takes the place of any
  // close after the round's first.
  auto drawTrap = [&](draws& from, const std::vector<trapPlace>& places, trapAct instead) {
    const trapPlace& place = places[from.pick(0, static_cast<int>(places.size()) - 1)];
    trapSpec t;
    t.point = place.point;
    t.what = place.acts[from.pick(0, static_cast<int>(place.acts.size()) - 1)];
    if (t.what == trapAct::owner && ++owners > kMaxOwnerTraps) t.what = instead;
    t.channel = from.pick(0, sc.channels - 1);
    const int server = from.pick(0, kMaxServers - 1);
    if (sc.servers[t.channel] > 1) t.server = server;
    t.variant = from.pick(0, 1);
    t.mode = from.pick(0, 1) == 0 ? ownerMode::close : ownerMode::closeAndLetGo;
    t.slot = from.pick(0, kContexts - 1);
    t.skip = from.pick(0, place.maxSkip);
    t.times = from.pick(1, kMaxTrapPasses);
    t.waitUs = from.pick(kMinTrapWaitUs, kMaxTrapWaitUs);
    sc.traps.push_back(t);
  };
  const int traps = third.pick(kMinTrapsPerRound, kMaxTrapsPerRound);
  for (int i = 0; i < traps; ++i) drawTrap(third, trapPlaces(), trapAct::cut);
  // Three rounds in four have a late client dial each server a move stops:
  // a session accepted while the server's teardown runs.
  if (third.pick(0, 3) != 0) {
    sc.traps.push_back({.point = kLatePlaces[third.pick(0, static_cast<int>(kLatePlaces.size()) - 1)],
                        .what = trapAct::lateClient,
                        .times = kMaxTrapPasses,
                        .waitUs = kLateClientWaitUs,
                        .followUs = third.pick(0, kMaxLateFollowUs)});
  }
  // A fourth sequence: a half-close read at once to its end (on a stream
  // that echoes, the server's end follows the half-close it received).
  draws fourth(seed, 0x3c6ef372fe94f82bULL);
  for (std::vector<step>& steps : sc.threads) {
    for (step& s : steps) {
      const bool readToEnd = fourth.chance(kReadToEndPercent);
      if (s.what == op::closeSend) s.readToEnd = readToEnd;
    }
  }
  // A fifth: address changes as real backends make them (an address
  // removed while its server keeps running, an address back while its old
  // connection may still drain, one connection of an address cut), streams
  // under flow control or with replies queued behind their failure, calls
  // whose context is checked once they returned, and traps where a pick
  // races its send.
  draws fifth(seed, 0x510e527fade682d1ULL);
  for (std::vector<step>& steps : sc.threads) {
    for (step& s : steps) {
      const int change = fifth.pick(0, 99);
      const int server = fifth.pick(0, kMaxServers - 1);
      const int variant = fifth.pick(0, 1);
      const bool flow = fifth.chance(kFlowPercent);
      const bool echoFail = fifth.chance(kEchoFailPercent);
      const bool ownCtx = fifth.chance(kOwnCtxPercent);
      if (change < kRetirePercent + kRestorePercent + kCutOnePercent) {
        s.what = change < kRetirePercent                     ? op::retire
                 : change < kRetirePercent + kRestorePercent ? op::restore
                                                             : op::cutOne;
        s.server = sc.servers[s.channel] > 1 ? server : -1;
        s.variant = variant;
        continue;
      }
      if (s.what == op::open) {
        s.flow = flow;
        if (echoFail) s.how = behaviour::echoFail;
      }
      if ((s.what == op::unary || s.what == op::legacy) && s.deadlineMs == 0) s.ownCtx = ownCtx;
    }
  }
  const int pickTraps = fifth.pick(0, kMaxPickTraps);
  for (int i = 0; i < pickTraps; ++i) drawTrap(fifth, pickPlaces(), trapAct::retire);
  // The round's focus, if any, from a sequence of its own.
  draws focusDraws(seed, 0x7a3c5e91d2b4f86bULL);
  const int focus = focusDraws.pick(0, 99);
  trapSpec aimed{.channel = focusDraws.pick(0, sc.channels - 1),
                 .mode = focusDraws.pick(0, 1) == 0 ? ownerMode::close : ownerMode::closeAndLetGo,
                 .times = kMaxTrapPasses,
                 .waitUs = focusDraws.pick(kMinFocusWaitUs, kMaxFocusWaitUs)};
  if (focus < kTicketFocusPercent) {
    aimed.point = "writer list makes a ticket";
    aimed.outlast = true;
    sc.traps.push_back(aimed);
  } else if (focus < kTicketFocusPercent + kFirstSentFocusPercent) {
    aimed.point = "stream's first message sent";
    aimed.streamsOnly = true;
    aimed.holdsItsCloses = true;
    sc.traps.push_back(aimed);
    sc.traps.push_back({.point = "backend connection fails its calls",
                        .times = kMaxTrapPasses,
                        .waitUs = aimed.waitUs,
                        .outlast = true,
                        .heldClose = true});
  } else if (focus < kTicketFocusPercent + kFirstSentFocusPercent + kClosedWriteFocusPercent) {
    // A close of its own beside any other trap's: it fires only there.
    aimed.point = "call's connection checked before its write";
    aimed.what = trapAct::owner;
    aimed.streamsOnly = true;
    aimed.usersOnly = true;
    aimed.times = 1;
    aimed.waitUs = kClosedWriteWaitUs;
    aimed.releaseAt = "backend connection fails its calls";
    aimed.resumeAt = "stream's first message sent";
    sc.traps.push_back(aimed);
  }
  // A sixth: the aimed streams, each first in a thread; the two cancelled
  // ones each under a context of its own (a cancel there ends nothing else).
  draws sixth(seed, 0x9b05688c2b3e6c1fULL);
  for (int k = 0; k < kAimedContexts; ++k) sc.contexts.push_back({});
  for (const auto& [focus, percent] : kAimedStreams) {
    const bool drawn = sixth.chance(percent);
    step s;
    s.what = op::open;
    s.focus = focus;
    s.channel = sixth.pick(0, sc.channels - 1);
    s.slot = sixth.pick(0, kStreams - 1);
    const int thread = sixth.pick(0, threads - 1);
    // A channel its owner closes during the first dial would end it at once.
    if (sc.firstDial[s.channel].has_value()) s.channel = sc.channels - 1 - s.channel;
    if (!drawn || sc.firstDial[s.channel].has_value()) continue;
    s.how = focus == streamFocus::lateRead     ? behaviour::echoFail
            : focus == streamFocus::shortLived ? behaviour::never
                                               : behaviour::echo;
    if (focus == streamFocus::shortLived) s.ctx = kContexts;
    if (focus == streamFocus::pickCancel) s.ctx = kContexts + 1;
    sc.threads[thread].insert(sc.threads[thread].begin(), s);
  }
  // A seventh: the settled retire of a unary call's pick, and the focus.
  draws seventh(seed, 0x1f83d9abfb41bd6bULL);
  const bool settled = seventh.chance(kSettledRetirePercent);
  const trapSpec retirePicked = settledRetire(seventh, "call's pick made before its send", sc.channels);
  if (settled) sc.traps.push_back(retirePicked);
  const bool drained = seventh.chance(kDrainFocusPercent);
  const int focusDelayUs = seventh.pick(0, kMaxDrainFocusDelayUs);
  if (drained) sc.focus = drainFocus{.channel = addChannelOfItsOwn(sc), .delayUs = focusDelayUs};
  // An eighth: the focus on a user's stream's first write under its
  // channel's close moves to a channel of its own, which no step and no
  // other trap touches (a cut or move there would explain a lost
  // connection), its stream opened first by a thread from a user's
  // reference; the trap goes first, so that no trap at its point armed
  // before it takes its passes.
  draws eighth(seed, 0x4635c445c00300cdULL);
  const int writer = eighth.pick(0, threads - 1);
  const int writerSlot = eighth.pick(0, kStreams - 1);
  for (auto t = sc.traps.begin(); t != sc.traps.end(); ++t) {
    if (!t->usersOnly) continue;
    trapSpec aimedWrite = *t;
    aimedWrite.channel = addChannelOfItsOwn(sc);
    aimedWrite.ownChannel = true;
    sc.traps.erase(t);
    sc.traps.insert(sc.traps.begin(), aimedWrite);
    const step bind{.what = op::bind, .channel = aimedWrite.channel, .from = source::temporary};
    const step open{.what = op::open,
                    .channel = aimedWrite.channel,
                    .slot = writerSlot,
                    .focus = streamFocus::closedWrite};
    sc.threads[writer].insert(sc.threads[writer].begin(), {bind, open});
    break;
  }
  // A ninth: the stream sent several windows' worth, first in a thread,
  // on a channel of its own (no step cuts, moves or closes it while a send
  // waits).
  draws ninth(seed, 0xd6e8feb86659fd93ULL);
  const bool windows = ninth.chance(kWindowsPercent);
  step w{.what = op::open,
         .channel = static_cast<int>(sc.servers.size()),
         .slot = ninth.pick(0, kStreams - 1),
         .messages = ninth.pick(kMinWindowsMessages, kMaxWindowsMessages),
         .flow = true,
         .focus = streamFocus::windows};
  const int windowsThread = ninth.pick(0, threads - 1);
  if (windows) {
    sc.quietChannel = addChannelOfItsOwn(sc);
    sc.threads[windowsThread].insert(sc.threads[windowsThread].begin(), w);
  }
  // A tenth: the retired send's focus and the late client's, each first in
  // a thread, its trap first among the traps.
  draws tenth(seed, 0x8c4e2b7d19a3f5e7ULL);
  const bool retiredSend = tenth.chance(kRetiredSendPercent);
  const int retiredThread = tenth.pick(0, threads - 1);
  const bool lateFocus = tenth.chance(kLateFocusPercent);
  const int lateThread = tenth.pick(0, threads - 1);
  const int lateVariant = tenth.pick(0, 1);
  const int lateFollowUs = tenth.pick(0, kMaxLateFollowUs);
  if (retiredSend) {
    const int c = addChannelOfItsOwn(sc, kMaxServers);
    sc.traps.insert(sc.traps.begin(), {.point = "call's pick made before its send",
                                       .what = trapAct::retire,
                                       .channel = c,
                                       .waitUs = kSettledWaitUs,
                                       .settled = true,
                                       .ownChannel = true});
    const step call{.what = op::unary, .channel = c, .how = behaviour::echo};
    sc.threads[retiredThread].insert(sc.threads[retiredThread].begin(), kRetiredSendCalls, call);
  }
  if (lateFocus) {
    const int c = addChannelOfItsOwn(sc);
    sc.traps.insert(sc.traps.begin(), {.point = kLatePlaces[0],
                                       .what = trapAct::lateClient,
                                       .times = kMaxTrapPasses,
                                       .waitUs = kLateFocusWaitUs,
                                       .followUs = lateFollowUs,
                                       .greets = true});
    const step move{.what = op::move, .channel = c, .variant = lateVariant};
    sc.threads[lateThread].insert(sc.threads[lateThread].begin(), move);
  }
  // An eleventh: the order in which the drainFocus's streams end and its
  // owner closes.
  draws eleventh(seed, 0x3c6ef372fe94f82bULL);
  const endOrder& order = kDrainEndOrders[eleventh.pick(0, kDrainEndOrders.size() - 1)];
  std::vector<int> ends(order.streams.begin(), order.streams.begin() + order.n);
  const int closeAfter = eleventh.pick(0, static_cast<int>(ends.size()));
  if (sc.focus.has_value()) {
    sc.focus->ends = std::move(ends);
    sc.focus->closeAfter = closeAfter;
  }
  // A twelfth: the views of the statistics pages, the settled retire
  // before a send's registration, and deadlines of calls that hang.
  draws twelfth(seed, 0xa54ff53a5f1d36f1ULL);
  sc.viewPauseUs = twelfth.pick(kMinViewPauseUs, kMaxViewPauseUs);
  const bool sendRetire = twelfth.chance(kSendRetirePercent);
  trapSpec retireAtSend = settledRetire(twelfth, "call's connection looked at before its registration", sc.channels);
  retireAtSend.releaseAt = kDrainDecided;
  retireAtSend.resumeAt = "writer list's caller writes its frame";
  retireAtSend.drainHeldUs = twelfth.pick(1, kMaxDrainHeldUs);
  if (sendRetire) sc.traps.push_back(retireAtSend);
  for (std::vector<step>& steps : sc.threads) {
    for (step& s : steps) {
      const bool due = twelfth.chance(kHangDeadlinePercent);
      const int deadlineMs = twelfth.pick(kMinHangDeadlineMs, kMaxHangDeadlineMs);
      const bool hangs = s.how == behaviour::never || s.how == behaviour::stall;
      if (!due || !hangs || (s.what != op::unary && s.what != op::legacy) || s.deadlineMs > 0) continue;
      s.deadlineMs = deadlineMs;
      s.ownCtx = false;
    }
  }
  // A thirteenth: the connection kept until its health check.
  draws thirteenth(seed, 0x5be0cd19137e2179ULL);
  sc.kept = thirteenth.chance(kKeptPercent);
  return sc;
}

}  // namespace rillet::stresstest
