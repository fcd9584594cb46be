// What the channel stress rounds judge each outcome by: the request texts that
// name the server's behaviour and the request itself, the statuses each
// cause may give (cancellation, deadline, close, lost connection, the
// server's failure), and the order of one stream's messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace rillet::stresstest {

// What the server does, named by the first word of the request's text. A
// stream of echoFail echoes its first kEchoesBeforeFail messages, then fails.
enum class behaviour { echo, stall, never, fail, end, echoFail };
inline constexpr int64_t kEchoesBeforeFail = 2;
std::string_view nameOf(behaviour b);
// The behaviour the first word of `text` names; echo for any other word.
behaviour behaviourOf(std::string_view text);

// A request's text: "<behaviour> <id>/<seq>", and `pad` bytes after one more
// space. The id is unique in the round; seq numbers a stream's messages (0
// for a call). The server echoes the whole text.
std::string requestText(behaviour how, uint64_t id, int64_t seq, size_t pad = 0);
struct requestTag {
  uint64_t id = 0;
  int64_t seq = 0;
};
// The tag of a text made by requestText; none for any other text.
std::optional<requestTag> tagOf(std::string_view text);

// The failing handlers' status: an application error no other cause makes.
inline constexpr int32_t kFailCode = 77;
core::Error handlerFailure();
bool isHandlerFailure(const core::Error& err);

// The channel's closing status ("RPC Client is closing").
bool isClosingStatus(const core::Error& err);
// A status the core gives a call or stream whose connection went: code
// Unreachable (the read's "EOF" or a reset, a write's broken pipe, "no
// connections available", a retired connection, "not connected"), but not
// the closing status (judged apart) and not a frame the wire delivered
// damaged (checksum, authentication, length: no cut makes those); the first
// message's "server connection lost" (ServerError); and a read's or write's
// own error where it arrives unconverted (the end of input, a system error).
bool isLostConnection(const core::Error& err);

// How early a deadline exceeded may end an operation. The core keeps a
// call's deadline as an absolute time on core::Now()'s clock (the context's
// deadline, or the call's start plus its method's timeout) and its timers
// fire once that clock reaches it, so a sound core never ends early by that
// clock; the server is sent the time left but the loopback server never
// applies it. What remains is the wall clock stepped back between the
// timer's run and the reading here, which a few milliseconds cover.
inline constexpr std::chrono::milliseconds kDeadlineTolerance{2};

enum class opKind { unary, legacy, send, recv, closeSend };

// The facts an operation's status is judged by.
struct facts {
  opKind kind = opKind::unary;
  behaviour how = behaviour::echo;
  bool closing = false;        // the channel was closing when it returned
  bool lostExplained = false;  // a cut or a move of its channel's servers around it
  // A stream's half-close before this operation (for a half-close: an
  // earlier one); whether it came before any send returned ok.
  bool halfClosed = false;
  bool closedBeforeAnySend = false;
  // The earliest of its context's deadline and its method's own; none when
  // it has neither.
  std::optional<core::Time> deadline = {};
  core::Time returned = {};  // when it returned (core::Now())
  core::Error ctxErr = {};   // its context's error just after it returned
  // The first cancel of its context or an ancestor begun before it
  // returned: when it was called, and when that call returned (if it had).
  std::optional<core::Time> cancelBegun = {};
  std::optional<core::Time> cancelReturned = {};
  // A unary call the core resends after a lost connection: not fail-fast,
  // and no byte of its answer arrived.
  bool resendable = false;
  // A backend of its channel was up when it returned.
  bool backendUp = false;
  // A stream op on a stream whose both directions have small token limits.
  bool flowControlled = false;
  // A stream op's context's own deadline (an ancestor's included); none
  // when it has none. Its error does not tell: a deadline that passed with
  // no timer armed is recorded only by a later cancel, as cancelled.
  std::optional<core::Time> ctxDeadline = {};
  // The deadline the core gave its call (the earlier of its context's and
  // its method's), when the operation knows it.
  std::optional<core::Time> callDeadline = {};
};

// Why `err` cannot be the status of an operation with facts `f`; empty when
// its cause explains it.
std::string unexplained(const facts& f, const core::Error& err);

// What the servers saw of the requests, by the request's id: when each copy
// arrived and the time left it carried, and how many of its handlers still
// run. Written by the handlers, read by the calls once they returned.
class serverLog {
 public:
  struct receipt {
    core::Time at;
    std::optional<double> left{};  // seconds, as the frame carried them
    int server = -1;             // the serial of the server that received it
  };
  void received(uint64_t id, receipt r);
  // The address of the server of `serial`, once it listens.
  void named(int serial, std::string address);
  std::string addressOf(int serial);
  void ended(uint64_t id);
  // When a handler of `id` last ended; none while none did.
  std::optional<core::Time> lastEnd(uint64_t id);
  std::vector<receipt> receipts(uint64_t id);
  // Waits until no handler of `ids` runs or `until` (core::Now()'s clock)
  // passed; the ids whose handler still runs.
  std::vector<uint64_t> awaitEnded(const std::vector<uint64_t>& ids, core::Time until);

 private:
  struct record {
    std::vector<receipt> receipts;
    int running = 0;
    std::optional<core::Time> lastEnd;  // when a handler of it last ended
  };
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<uint64_t, record> records_;  // under mu_
  std::map<int, std::string> addresses_;  // under mu_
};

// The address lists a channel's watcher was given, in order, and when the
// channel's address updater applied each. A list may be in use from when
// it was given: the updater dials the addresses it adds before its action
// after the list runs, and a pick may reach one of them at once. An address
// the next list drops is out of use once that list counted as applied: the
// updater retired it before its action ran, and no pick begun later
// reaches it.
class addressLists {
 public:
  // A list given to the watcher at `at`, after every one given before.
  void given(std::vector<std::string> addrs, core::Time at);
  // The list given last never reached the channel (the watcher's queue was
  // full): it is forgotten, so that the next list applied is paired with
  // the list the updater received.
  void dropped();
  // The updater's action ran at `at`, after it applied the oldest list
  // given and not applied yet.
  void applied(core::Time at);
  // Whether `addr` was named by a list in use at some time from `from` to
  // `to`: given by `to`, and the next list not yet applied at `from`.
  bool listedDuring(const std::string& addr, core::Time from, core::Time to);
  // How many lists were given so far (dropped ones not counted), and how
  // many of them the updater applied.
  std::pair<size_t, size_t> counts();

 private:
  struct listing {
    std::vector<std::string> addrs;
    core::Time given;
    std::optional<core::Time> applied;
  };
  std::mutex mu_;
  std::vector<listing> lists_;  // under mu_, in the order given
  size_t applied_ = 0;          // under mu_: how many of lists_ were applied
};

// Why the time left a request carried to its server does not fit the
// operation begun at `start` whose deadline is `deadline` (none: it has
// none); empty when it fits. The core computes the time left when it
// prepares the request, between `start` and the arrival, so the arrival
// plus the time left falls between the deadline and the deadline plus the
// time since `start`, within kDeadlineTolerance.
std::string wireDeadlineUnexplained(const serverLog::receipt& r, core::Time start, std::optional<core::Time> deadline);

// Why the copies of one unary request its servers received are more than
// its call explains: the core sends a unary request again only once the
// connection it went out on was lost, which here only a cut or a move of
// the channel's servers (or the stop of a removed one) does; `cutAround`
// says one came around the call. Empty when it is explained.
std::string handledAgainUnexplained(const std::vector<serverLog::receipt>& copies, bool cutAround);

// One stream's messages as its sends numbered them and its receives found
// them. The caller holds the stream's send lock across numbering a message
// and sending it (and across a half-close), and its receive lock across a
// receive and its check, so that both orders are defined; the ledger's own
// lock covers what the two sides share.
class streamLedger {
 public:
  explicit streamLedger(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }

  // Under the send lock: the next message's number.
  int64_t number();
  // Under the send lock: how the send of message `seq` returned.
  void sent(int64_t seq, bool ok);
  // Under the send lock: the first half-close, after every message numbered
  // so far.
  void halfClosed();
  // Under the receive lock: why `text` is not the next message expected
  // (another request's, a duplicate, out of order, or one sent ok skipped);
  // empty when it is.
  std::string received(std::string_view text);
  // Under the receive lock: the messages sent ok and not yet received.
  int64_t outstanding();
  // Under the receive lock, at the server's failure: the first of messages
  // 0 to n-1 (which the server echoed before it failed) never received;
  // empty when none.
  std::string missingBefore(int64_t n);
  // Under the receive lock, at the stream's clean end: the first message
  // sent ok before the half-close that never arrived; empty when none.
  std::string missingAtEnd();

 private:
  enum class sendState : uint8_t { inFlight, ok, failed };
  const uint64_t id_;
  std::mutex mu_;
  std::vector<sendState> sends_;       // under mu_, by number
  int64_t beforeHalfClose_ = -1;       // under mu_: messages numbered before it; -1 while open
  int64_t lastReceived_ = -1;          // under mu_
};

}  // namespace rillet::stresstest
