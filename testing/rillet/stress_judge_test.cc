// The stress rounds' judge: which status each cause explains, a stream's
// message order, the deadline a server was sent and the servers' log.
#include "testing/rillet/stress_judge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/syserror.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"

namespace rillet::stresstest {
namespace {

using std::chrono::milliseconds;

// Drives the judge with made-up facts and fixed offsets from one start time, so that no channel or
// server is needed and the verdicts do not depend on timing. Most checks ask only whether the
// returned text is empty, which means explained, and print that text when the verdict is wrong.
// The status, deadline, copy and address tests walk tables of cases, while the ledger and log
// tests make calls in sequence, where each expectation builds on the state left by the calls
// before it.
TEST(StressJudgeTest, RequestTextsCarryBehaviourAndTag) {
  const std::string text = requestText(behaviour::stall, 42, 7, 3);
  EXPECT_EQ(text, "stall 42/7 xxx");
  EXPECT_EQ(behaviourOf(text), behaviour::stall);
  ASSERT_TRUE(tagOf(text).has_value());
  EXPECT_EQ(tagOf(text)->id, 42u);
  EXPECT_EQ(tagOf(text)->seq, 7);
  EXPECT_EQ(behaviourOf("fail 1/0"), behaviour::fail);
  EXPECT_EQ(behaviourOf("failing 1/0"), behaviour::echo);
  for (const char* bad : {"echo", "echo 1", "echo 1/", "echo /2", "echo 1/2x", "echo a/2"}) {
    EXPECT_FALSE(tagOf(bad).has_value()) << bad;
  }
}

// Each row pairs facts with a status and says whether they fit. Many come in pairs that differ in
// one fact, so a failure points to the rule that fact belongs to.
TEST(StressJudgeTest, StatusesExplainedOnlyByTheirCause) {
  rpc::InitRpc();
  const core::Time t0 = core::Now();
  // Same code as the closing status but another message, so it is judged as a lost connection.
  const core::Error unreachableEOF = rpcstatus::New(rpcstatus::Unreachable, "EOF").Err();
  const core::Error deadline = rpcstatus::New(rpcstatus::DeadlineExceeded, "").Err();
  const core::Error cancelled = rpcstatus::New(rpcstatus::Canceled, "context canceled").Err();
  // A unary echo call that returned at t0 + 10 ms, with nothing around it.
  const facts plain{.returned = t0 + milliseconds(10)};
  struct row {
    std::string name;
    facts f;
    core::Error err;
    bool explained;
  };
  // Changes a copy of plain, so a row states only what matters to it and no row affects another.
  auto with = [&](auto change) {
    facts f = plain;
    change(f);
    return f;
  };
  const std::vector<row> rows = {
      {"ok from an echo", plain, {}, true},
      {"ok where the server failed", with([](facts& f) { f.how = behaviour::fail; }), {}, false},
      {"deadline exceeded once passed", with([&](facts& f) { f.deadline = t0 + milliseconds(9); }), deadline, true},
      {"deadline exceeded within the tolerance",
       with([&](facts& f) { f.deadline = f.returned + kDeadlineTolerance / 2; }), deadline, true},
      {"deadline exceeded at half its time", with([&](facts& f) { f.deadline = t0 + milliseconds(20); }), deadline,
       false},
      {"deadline exceeded with no deadline", plain, deadline, false},
      {"deadline exceeded after a cancel that came first", with([&](facts& f) {
         // The cancel returned 9 ms before the deadline, well beyond the tolerance, and the
         // context says cancelled, so the status should have been a cancellation.
         f.deadline = t0 + milliseconds(9);
         f.cancelBegun = t0;
         f.cancelReturned = t0;
         f.ctxErr = core::Canceled();
       }),
       deadline, false},
      {"deadline exceeded, the cancel came after it", with([&](facts& f) {
         // Here the deadline at 5 ms passed before the cancel at 8 ms, so the context's cancelled
         // error does not count against it.
         f.deadline = t0 + milliseconds(5);
         f.cancelBegun = t0 + milliseconds(8);
         f.cancelReturned = t0 + milliseconds(8);
         f.ctxErr = core::Canceled();
       }),
       deadline, true},
      {"cancelled after a cancel", with([&](facts& f) {
         // With no callDeadline set, a cancel begun and a cancelled context are all it takes.
         f.cancelBegun = t0;
         f.ctxErr = core::Canceled();
       }),
       cancelled, true},
      {"cancelled with no cancel", plain, cancelled, false},
      {"cancelled where the deadline came first", with([&](facts& f) {
         // callDeadline is left unset, so it is the context's own error that refuses this one.
         f.deadline = t0;
         f.cancelBegun = t0 + milliseconds(5);
         f.ctxErr = core::DeadlineExceeded();
       }),
       cancelled, false},
      {"cancelled by a cancel begun before its call's deadline", with([&](facts& f) {
         // Begun at 4 ms, just before the deadline at 5 ms.
         f.callDeadline = t0 + milliseconds(5);
         f.cancelBegun = t0 + milliseconds(4);
         f.ctxErr = core::Canceled();
       }),
       cancelled, true},
      {"cancelled by a cancel begun after its call's own deadline", with([&](facts& f) {
         // The boundary case: a cancel begun at exactly the deadline counts as after it, though
         // the context says cancelled.
         f.callDeadline = t0 + milliseconds(5);
         f.cancelBegun = t0 + milliseconds(5);
         f.ctxErr = core::Canceled();
       }),
       cancelled, false},
      {"the closing status from a closing channel", with([](facts& f) { f.closing = true; }), rpc::statusClosing(),
       true},
      {"the closing status from an open channel", with([](facts& f) { f.lostExplained = true; }),
       rpc::statusClosing(), false},
      {"EOF around a cut", with([](facts& f) { f.lostExplained = true; }), unreachableEOF, true},
      {"EOF with nothing around it", plain, unreachableEOF, false},
      {"a system error around a cut", with([](facts& f) { f.lostExplained = true; }),
       core::PathError("write", "", EPIPE), true},
      {"a damaged frame around a cut", with([](facts& f) { f.lostExplained = true; }), rpc::errChecksum(), false},
      {"an unknown status around a cut", with([](facts& f) { f.lostExplained = true; }),
       rpcstatus::New(rpcstatus::ServerError, "internal error").Err(), false},
      {"the handler's failure from a failing server", with([](facts& f) { f.how = behaviour::fail; }),
       handlerFailure(), true},
      {"the handler's failure from an echo", plain, handlerFailure(), false},
      {"stream closed after a half-close", with([](facts& f) {
         // halfClosed stands for an earlier half-close, which is the only excuse for this status.
         f.kind = opKind::send;
         f.halfClosed = true;
       }),
       rpc::streamClosed(), true},
      {"stream closed with no half-close", with([](facts& f) { f.kind = opKind::send; }), rpc::streamClosed(), false},
      {"a clean end of an echo after the half-close", with([](facts& f) {
         // The recv kind matters: for any other kind an end of input is judged as a lost
         // connection.
         f.kind = opKind::recv;
         f.halfClosed = true;
       }),
       core::EndOfInput(), true},
      {"a clean end of an echo never half-closed", with([](facts& f) { f.kind = opKind::recv; }), core::EndOfInput(),
       false},
      {"the handler's failure from a stream that echoes, then fails",
       with([](facts& f) {
         // Both failing behaviours explain the handler's status, whatever the kind of operation.
         f.kind = opKind::recv;
         f.how = behaviour::echoFail;
       }),
       handlerFailure(), true},
      {"EOF around a cut, on a call the core resends, while a backend was up", with([](facts& f) {
         // A cut alone would explain this status; being resendable with a backend up overrides it.
         f.lostExplained = true;
         f.resendable = true;
         f.backendUp = true;
       }),
       unreachableEOF, false},
      {"EOF around a cut, on a call the core resends, with no backend up", with([](facts& f) {
         // backendUp stays false: with nowhere to send the call again, the cut is enough.
         f.lostExplained = true;
         f.resendable = true;
       }),
       unreachableEOF, true},
      {"EOF around a cut, on a call resent no more, while a backend was up", with([](facts& f) {
         // The other half of the pair: a backend is up, but the call may not be resent.
         f.lostExplained = true;
         f.backendUp = true;
       }),
       unreachableEOF, true},
      {"a retired connection's status around an address change, on a call the core resends, while a backend was up",
       with([](facts& f) {
         // A retired connection follows the same resend rule as one that was cut.
         f.lostExplained = true;
         f.resendable = true;
         f.backendUp = true;
       }),
       rpc::statusRetired(), false},
      {"a retired connection's status on a stream around an address change", with([](facts& f) {
         // A stream's operation is not resendable, so the move around it is explanation enough.
         f.kind = opKind::send;
         f.lostExplained = true;
       }),
       rpc::statusRetired(), true},
      {"a client error around an address change", with([](facts& f) { f.lostExplained = true; }),
       rpcstatus::New(rpcstatus::ClientError, "backend connection retired").Err(), false},
      {"a flow-controlled send ended by its method's deadline only", with([&](facts& f) {
         // The deadline at 0 has passed by the return at 10 ms, so only the flow control rule can
         // refuse this. Neither ctxErr nor ctxDeadline points to the context.
         f.kind = opKind::send;
         f.flowControlled = true;
         f.deadline = t0;
       }),
       deadline, false},
      {"a flow-controlled send ended by its context's deadline", with([&](facts& f) {
         // The context's error alone shows that its deadline passed.
         f.kind = opKind::send;
         f.flowControlled = true;
         f.deadline = t0;
         f.ctxErr = core::DeadlineExceeded();
       }),
       deadline, true},
      {"a flow-controlled send ended by its context's deadline, the context cancelled after it", with([&](facts& f) {
         // The error says cancelled, so only ctxDeadline shows that the deadline came first. The
         // cancel at 5 ms is then too late to contradict it.
         f.kind = opKind::send;
         f.flowControlled = true;
         f.deadline = t0;
         f.ctxDeadline = t0;
         f.ctxErr = core::Canceled();
         f.cancelBegun = t0 + milliseconds(5);
         f.cancelReturned = t0 + milliseconds(5);
       }),
       deadline, true},
      {"a flow-controlled send ended by its method's deadline, its context's later", with([&](facts& f) {
         // The context's deadline is still 990 ms away when the send returns, so the method's
         // deadline must have ended it.
         f.kind = opKind::send;
         f.flowControlled = true;
         f.deadline = t0;
         f.ctxDeadline = t0 + milliseconds(1000);
       }),
       deadline, false},
      {"not enough tokens for a flow-controlled send once the server ended the stream", with([](facts& f) {
         // All three facts are needed; the two rows that follow take away one each.
         f.kind = opKind::send;
         f.how = behaviour::end;
         f.flowControlled = true;
       }),
       rpc::errInsufficientQuota(), true},
      {"not enough tokens for a flow-controlled send to an echo", with([](facts& f) {
         // `how` stays echo, a server that has not ended the stream.
         f.kind = opKind::send;
         f.flowControlled = true;
       }),
       rpc::errInsufficientQuota(), false},
      {"not enough tokens for a send to an ended stream without limits", with([](facts& f) {
         // flowControlled stays false, so the stream has no small limits for a send to run into.
         f.kind = opKind::send;
         f.how = behaviour::end;
       }),
       rpc::errInsufficientQuota(), false},
      {"a flow-controlled send to a stalled server, ended by its method's deadline", with([&](facts& f) {
         // Unlike an echo, a stalled server is not counted as reading, so the ordinary deadline
         // rule applies and accepts it.
         f.kind = opKind::send;
         f.how = behaviour::stall;
         f.flowControlled = true;
         f.deadline = t0;
       }),
       deadline, true},
  };
  for (const row& r : rows) {
    const std::string why = unexplained(r.f, r.err);
    // Compares only whether a reason was given; the reason itself is shown on failure.
    EXPECT_EQ(why.empty(), r.explained) << r.name << ": " << why;
  }
}

TEST(StressJudgeTest, StreamMessagesInOrderNoneLost) {
  streamLedger ledger(5);
  // number() runs first as the argument of sent(), which gives messages 0 to 3 in order.
  for (int i = 0; i < 4; ++i) ledger.sent(ledger.number(), i != 1);  // message 1 failed to send
  // Messages 0, 2 and 3; the failed one is not waited for.
  EXPECT_EQ(ledger.outstanding(), 3);
  EXPECT_EQ(ledger.received("echo 5/0"), "");
  EXPECT_EQ(ledger.received("echo 5/2"), "");  // 1 was never sent
  // The refused texts here and below leave the ledger at message 2, so that 3 is still the next
  // one expected.
  EXPECT_NE(ledger.received("echo 5/2"), "");  // twice
  EXPECT_NE(ledger.received("echo 6/3"), "");  // another request's
  // Four messages are numbered by now, so the half-close covers 0 to 3.
  ledger.halfClosed();
  EXPECT_NE(ledger.missingAtEnd(), "");  // 3 sent before the half-close
  EXPECT_EQ(ledger.received("echo 5/3"), "");
  // The same question as before message 3 arrived, now with nothing left to miss.
  EXPECT_EQ(ledger.missingAtEnd(), "");

  // A server that echoed messages 0 and 1 before it failed.
  streamLedger failing(7);
  // Message 2 is sent too, though it lies beyond the two the server echoes.
  for (int i = 0; i < 3; ++i) failing.sent(failing.number(), true);
  EXPECT_EQ(failing.received("echofail 7/0"), "");
  EXPECT_NE(failing.missingBefore(kEchoesBeforeFail), "");  // 1 still queued
  EXPECT_EQ(failing.received("echofail 7/1"), "");
  // Message 2 is still outstanding, but the bound of 2 leaves it out.
  EXPECT_EQ(failing.missingBefore(kEchoesBeforeFail), "");

  streamLedger skipped(6);
  for (int i = 0; i < 3; ++i) skipped.sent(skipped.number(), true);
  // Reported as a gap, yet the ledger moves on to 1, which is why 0 counts as late in the next
  // check.
  EXPECT_NE(skipped.received("echo 6/1"), "");  // 0 lost
  EXPECT_NE(skipped.received("echo 6/0"), "");  // out of order
  // Only numbers 0 to 2 were given out.
  EXPECT_NE(skipped.received("echo 6/9"), "");  // never sent
}

// The time left a request carried, against the call's deadline: the call
// begins at 0, its deadline is at 100 ms, the request arrives at 10 ms.
TEST(StressJudgeTest, WireDeadlineFitsTheCallsOwn) {
  // A single clock reading serves all three times, so the offsets are exact and the test never
  // waits.
  const core::Time start = core::Now();
  const core::Time deadline = start + milliseconds(100);
  const core::Time arrived = start + milliseconds(10);
  struct row {
    const char* name;
    std::optional<double> left;
    bool hasDeadline;
    bool fits;
  };
  // The arrival plus the time left must fall between 98 and 112 ms after the start. So 0.100 gives
  // 110 and fits, 0.0885 gives 98.5 and just fits, while 0.080 gives 90 and 0.115 gives 125, both
  // outside.
  const std::vector<row> rows = {
      {"prepared at the start", 0.100, true, true},
      {"prepared on arrival", 0.090, true, true},
      {"prepared in between", 0.095, true, true},
      {"within the tolerance of too little", 0.0885, true, true},
      {"too little: ends before the call's deadline", 0.080, true, false},
      {"more than the time since the start explains", 0.115, true, false},
      {"a thousand times too long", 90.0, true, false},
      {"none sent for a call with a deadline", std::nullopt, true, false},
      {"none for a call without one", std::nullopt, false, true},
      {"one sent for a call without one", 0.090, false, false},
  };
  for (const row& r : rows) {
    // Without a deadline the judge is given nullopt, and then any time left at all is wrong.
    const std::string why = wireDeadlineUnexplained({.at = arrived, .left = r.left}, start,
                                                    r.hasDeadline ? std::optional(deadline) : std::nullopt);
    EXPECT_EQ(why.empty(), r.fits) << r.name << ": " << why;
  }
}

// Compares the full text, unlike the tables above, so the count and the server list are checked as
// well.
TEST(StressJudgeTest, UnaryRequestHandledOnceUnlessItsConnectionWasCut) {
  const core::Time t0 = core::Now();
  // The two receipts differ only in the server's serial; the judge does not look at the time.
  const serverLog::receipt onA{.at = t0, .server = 1}, onB{.at = t0, .server = 2};
  const struct {
    const char* name;
    std::vector<serverLog::receipt> copies;
    bool cutAround;
    std::string want;
  } rows[] = {
      {"never reached a server", {}, false, ""},
      {"handled once", {onA}, false, ""},
      {"by two servers around a cut", {onA, onB}, true, ""},
      {"by two servers, nothing cut",
       {onA, onB},
       false,
       "its request was handled 2 times (by the servers #1, #2), with no cut or move of its channel's servers "
       "around the call"},
      {"twice by one server, nothing cut",
       {onA, onA},
       false,
       "its request was handled 2 times (by the servers #1, #1), with no cut or move of its channel's servers "
       "around the call"},
  };
  for (const auto& r : rows) {
    // Names the row in the output if the comparison below fails.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(handledAgainUnexplained(r.copies, r.cutAround), r.want);
  }
}

TEST(StressJudgeTest, ServerLogWaitsForHandlersToEnd) {
  serverLog log;
  // Every received() stands for a handler that started, so id 1 now has one running.
  log.received(1, {.at = core::Now(), .left = std::nullopt});
  log.received(2, {.at = core::Now(), .left = 0.5});
  log.received(2, {.at = core::Now(), .left = 0.4});  // resent, a second handler
  // Ends one of the two handlers of id 2, which therefore still counts as running.
  log.ended(2);
  // Receipts stay after a handler ended; they are a history, not a list of what runs.
  EXPECT_EQ(log.receipts(2).size(), 2u);
  EXPECT_TRUE(log.receipts(3).empty());
  // A deadline already passed: no wait, and what still runs.
  EXPECT_EQ(log.awaitEnded({1, 2, 3}, core::Now()), (std::vector<uint64_t>{1, 2}));
  log.ended(1);
  log.ended(2);
  // With no handler left the answer comes at once, so the hour is never waited out. Id 3 was never
  // received and does not hold it up.
  EXPECT_TRUE(log.awaitEnded({1, 2, 3}, core::Now() + std::chrono::hours(1)).empty());
}

// A channel's lists, given and applied in order (times in ms from t0): A
// and B; C in A's place; B and D (dropped by the watcher's full queue); A
// and C, in place of B.
TEST(StressJudgeTest, AddressListedFromItsGivingUntilTheNextListApplied) {
  const core::Time t0 = core::Now();
  auto at = [t0](int ms) { return t0 + milliseconds(ms); };
  addressLists lists;
  lists.given({"A", "B"}, at(0));
  lists.applied(at(1));
  lists.given({"C", "B"}, at(10));
  // From 20 on A is out of use. C was usable from 10, when its list was given.
  lists.applied(at(20));
  lists.given({"B", "D"}, at(30));
  // Without this the next applied() would mark the list of B and D, and the last list would seem
  // never applied.
  lists.dropped();
  lists.given({"A", "C"}, at(40));
  // Takes B out of use from 50, as its list is replaced by one that does not name it.
  lists.applied(at(50));
  struct row {
    const char* name;
    const char* addr;
    int from;
    int to;
    bool listed;
  };
  // `from` and `to` bound the call in ms. A list counts if it was given by `to` and its successor
  // was not yet applied at `from`: A from 21 to 35 misses both of its lists, and stretching the
  // end to 45 takes in the one given at 40.
  const std::vector<row> rows = {
      {"in the first list before it counted as applied", "A", 0, 0, true},
      {"added, reached before its list counted as applied", "C", 12, 15, true},
      {"removed, the call begun before the removal counted as applied", "A", 15, 25, true},
      {"removed, the call begun once the removal counted as applied", "A", 20, 25, false},
      {"removed, and listed again by a list given later than the receipt", "A", 21, 35, false},
      {"listed again by a list given before the receipt", "A", 21, 45, true},
      {"removed by the list applied after a dropped one", "B", 55, 60, false},
      {"named only by the dropped list", "D", 31, 60, false},
      {"never named", "E", 0, 60, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(lists.listedDuring(r.addr, at(r.from), at(r.to)), r.listed) << r.name;
  }
}

}  // namespace
}  // namespace rillet::stresstest
