// The rule manager: conversion, validation texts, anchoring, pickers,
// insertion order and IDs, statefulness of lists, and the switch.
#include "net/rpc/contrib/rpcinjectz2/manager.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <latch>
#include <thread>

#include "core/random.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/classify.h"
#include "util/status/init.h"

namespace rpcinjectz2::manager {
namespace {

rpcinjectz2::Rule SchemaRule(const std::string& text) {
  rpcinjectz2::Rule rule;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &rule)) << text;
  return rule;
}

core::Result<Rule> Convert(const std::string& text) {
  const rpcinjectz2::Rule rule = SchemaRule(text);
  return ToStruct(&rule);
}

// The message of a status error ("" for nil).
std::string StatusText(const core::Error& err) {
  const std::optional<status::Status> st = status::FromError(err).first;
  return st ? st->msg() : err ? err.Message() : "";
}

Rule Plain(RuleType side, bool stateful = false, std::string description = "") {
  Rule r;
  r.Type = side;
  r.Stateful = stateful;
  r.Description = std::move(description);
  return r;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRpcinjectz2();
    resetManagerForTest();
    previous_ = Enabled().exchange(&on_);
  }
  void TearDown() override {
    Enabled().store(previous_);
    resetManagerForTest();
  }

  std::vector<std::string> Descriptions(RuleType side) {
    std::vector<std::string> out;
    for (const auto& r : deriveRulesList(side)) out.push_back(r->Description + "#" + std::to_string(r->ID));
    return out;
  }

  bool on_ = true;
  const bool* previous_ = nullptr;
};

TEST_F(ManagerTest, Conversion) {
  core::Result<Rule> delayed = Convert("actions { delay_ms: -5 }");
  ASSERT_TRUE(delayed.ok());
  EXPECT_EQ(delayed->Actions[0].Delay.count(), -5000000);
  EXPECT_EQ(StatusText(copyAndValidate(*delayed).error()), "rule.Actions[0].Delay: must not be negative, got -5000000");

  core::Result<Rule> app = Convert("actions { type: RETURN_APP_ERROR fake_error_message: \"m\" }");
  ASSERT_TRUE(app.ok());
  const std::optional<status::Status> app_status = status::FromError(app->Actions[0].FakeErrorResponse).first;
  ASSERT_TRUE(app_status.has_value());
  EXPECT_EQ(app_status->space(), &rpcstatus::ZeroAppSpace());
  EXPECT_EQ(app_status->code(), 1);
  EXPECT_TRUE(copyAndValidate(*app).ok());

  core::Result<Rule> rpc = Convert("actions { type: RETURN_RPC_ERROR fake_error_status: 5 }");
  ASSERT_TRUE(rpc.ok());
  EXPECT_TRUE(rpcstatus::IsCode(rpc->Actions[0].FakeErrorResponse, rpcstatus::Unreachable));

  for (const char* zero : {"actions { type: RETURN_RPC_ERROR }", "actions { type: RETURN_CANONICAL_ERROR }"}) {
    core::Result<Rule> none = Convert(zero);
    ASSERT_TRUE(none.ok()) << zero;
    EXPECT_FALSE(none->Actions[0].FakeErrorResponse) << zero;
  }

  struct Failure {
    std::string text;
    std::string want;
  };
  const Failure failures[] = {
      {"actions { type: RETURN_CUSTOM_ERROR }", "ToStruct: Custom Error Spaces are unsupported by this implementation"},
      {"actions { } actions { type: 9 }", "ToStruct: unrecognized type in action 1: 9"},
      {"type: 3 actions { type: 9 }", "ToStruct: unrecognized type in action 0: 9"},
      {"type: 3", "ToStruct: unrecognized rule type: 3"},
  };
  for (const Failure& f : failures) {
    core::Result<Rule> got = Convert(f.text);
    ASSERT_FALSE(got.ok()) << f.text;
    EXPECT_EQ(got.error().Message(), f.want);
    EXPECT_FALSE(status::FromError(got.error()).first.has_value()) << "a plain error: " << f.text;
  }
  EXPECT_EQ(ToStruct(nullptr).error().Message(), "ToStruct: no rule specified");

  core::Result<Rule> timed = Convert(
      "type: SERVER_SIDE start_time { seconds: 100 nanos: 5 } end_time { seconds: 200 } qos: \"q\" stateful: true");
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(timed->Type, kServerSide);
  EXPECT_EQ(timed->StartTime.time_since_epoch(), std::chrono::seconds(100) + std::chrono::nanoseconds(5));
  EXPECT_EQ(timed->EndTime.time_since_epoch(), std::chrono::seconds(200));
  EXPECT_EQ(timed->QOS, "");
  EXPECT_TRUE(timed->Stateful);
  core::Result<Rule> untimed = Convert("");
  EXPECT_EQ(untimed->StartTime, core::Time{});
  EXPECT_EQ(untimed->EndTime, core::Time{});
}

// Every field that the conversion takes over, and the status each fake-error
// type builds from a non-zero code.
TEST_F(ManagerTest, ConversionCarriesEveryField) {
  core::Result<Rule> r = Convert(
      "description: \"d\" rpc_target_regexp: \"t\" rpc_service_regexp: \"s\" rpc_method_regexp: \"m\" "
      "remote_user_regexp: \"u\" peer_cell_regexp: \"c\" max_matches: 7 vwfi_mask_set: true "
      "rpc_global_ids: [3, 4] peer_realm_acl: \"p\" request_field_match { field_name: \"f\" } "
      "actions { weight: 2 delay_ms: 3 min_delay_ms: 4 } actions { weight: 6 type: RETURN_CANONICAL_ERROR "
      "fake_error_status: 5 }");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Description, "d");
  EXPECT_EQ(r->RPCTargetRegexp, "t");
  EXPECT_EQ(r->RPCServiceRegexp, "s");
  EXPECT_EQ(r->RPCMethodRegexp, "m");
  EXPECT_EQ(r->RemoteUserRegexp, "u");
  EXPECT_EQ(r->PeerCellRegexp, "c");
  EXPECT_EQ(r->MaxMatches, 7);
  EXPECT_TRUE(r->VWFIMaskSet);
  EXPECT_EQ(r->RPCGlobalIds, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(r->PeerRealmACL, "p");
  ASSERT_EQ(r->requestFieldMatch.size(), 1u);
  EXPECT_EQ(r->requestFieldMatch[0]->field_name(), "f");
  EXPECT_EQ(r->ID, 0);
  EXPECT_FALSE(r->Enabled);
  EXPECT_EQ(r->Matches, 0);
  ASSERT_EQ(r->Actions.size(), 2u);
  EXPECT_EQ(r->Actions[0].Weight, 2);
  EXPECT_EQ(r->Actions[0].Delay, std::chrono::milliseconds(3));
  EXPECT_EQ(r->Actions[0].MinDelay, std::chrono::milliseconds(4));
  EXPECT_EQ(r->Actions[0].Type, rpcinjectz2::PASS_THROUGH);
  EXPECT_EQ(r->Actions[1].Weight, 6);
  EXPECT_EQ(r->Actions[1].Type, rpcinjectz2::RETURN_CANONICAL_ERROR);

  const struct {
    std::string action;
    std::string space;
    status::Code code;
    status::Code canonical;  // 0: the space's own mapping, not checked here
  } kFakes[] = {
      {"type: RETURN_RPC_ERROR fake_error_status: 5", "RPC", 5, 0},
      {"type: RETURN_APP_ERROR fake_error_status: 7", "APP", 7, status::kUnknown},
      {"type: RETURN_APP_ERROR", "ZERO_APP", 1, status::kUnknown},
      {"type: RETURN_CANONICAL_ERROR fake_error_status: 5", "generic", 5, 5},
  };
  for (const auto& f : kFakes) {
    core::Result<Rule> got = Convert("actions { " + f.action + " fake_error_message: \"why\" }");
    ASSERT_TRUE(got.ok()) << f.action;
    const std::optional<status::Status> st = status::FromError(got->Actions[0].FakeErrorResponse).first;
    ASSERT_TRUE(st.has_value()) << f.action;
    EXPECT_EQ(st->SpaceName(), f.space) << f.action;
    EXPECT_EQ(st->code(), f.code) << f.action;
    EXPECT_EQ(st->msg(), "why") << f.action;
    if (f.canonical != 0) {
      EXPECT_EQ(st->CanonicalCode(), f.canonical) << f.action;
    }
    EXPECT_TRUE(copyAndValidate(*got).ok()) << f.action;
  }
}

TEST_F(ManagerTest, ValidationTexts) {
  const std::string re_error = re2::RE2("(", re2::RE2::Quiet).error();
  struct Case {
    std::string name;
    std::function<void(Rule&)> change;
    std::string want;
  };
  const rpcstatus::AppSpaceImpl other("OTHER");
  const Case cases[] = {
      {"side", [](Rule& r) { r.Type = 5; }, "rule.Type: invalid type: 5"},
      {"matcher", [](Rule& r) { r.requestFieldMatch.push_back(std::make_shared<rpcinjectz2::RequestFieldMatcher>()); },
       "rule.RequestFieldMatcher: is not currently supported"},
      {"target", [](Rule& r) { r.RPCTargetRegexp = "("; },
       "rule.RPCTargetRegexp: invalid regular expression \"(\": " + re_error},
      {"service", [](Rule& r) { r.RPCServiceRegexp = "("; },
       "rule.RPCServiceRegexp: invalid regular expression \"(\": " + re_error},
      {"method", [](Rule& r) { r.RPCMethodRegexp = "("; },
       "rule.RPCMethodRegexp: invalid regular expression \"(\": " + re_error},
      {"remote user on client side", [](Rule& r) { r.RemoteUserRegexp = "u"; },
       "rule.RemoteUserRegexp: only permitted with server-side rules; got type 0"},
      {"remote user",
       [](Rule& r) {
         r.Type = kServerSide;
         r.RemoteUserRegexp = "(";
       },
       "rule.RemoteUserRegexp: invalid regular expression \"(\": " + re_error},
      {"vwfi on server side",
       [](Rule& r) {
         r.Type = kServerSide;
         r.VWFIMaskSet = true;
       },
       "rule.VWFIMaskSet: only permitted with client-side rules; got type 1"},
      {"peer cell", [](Rule& r) { r.PeerCellRegexp = "("; },
       "rule.PeerCellRegexp: invalid regular expression \"(\": " + re_error},
      {"max matches", [](Rule& r) { r.MaxMatches = -1; }, "rule.MaxMatches: must not be negative, got -1"},
      {"weight", [](Rule& r) { r.Actions = {Action{.Weight = -1}}; },
       "rule.Actions[0].Weight: must not be negative, got -1"},
      {"min delay", [](Rule& r) { r.Actions = {Action{}, Action{.MinDelay = std::chrono::milliseconds(-1)}}; },
       "rule.Actions[1].MinDelay: must not be negative, got -1000000"},
      {"fake error without status", [](Rule& r) { r.Actions = {Action{.FakeErrorResponse = core::Errorf("plain")}}; },
       "rule.Actions[0].FakeErrorResponse: Unable to convert fake error status to error: plain"},
      {"fake error of another space",
       [&other](Rule& r) { r.Actions = {Action{.FakeErrorResponse = status::Status(&other, 3, "").Err()}}; },
       "rule.Actions[0].FakeErrorResponse: Unrecognized space: OTHER"},
      {"fake error with code 0",
       [](Rule& r) {
         r.Actions = {Action{.FakeErrorResponse = core::Error(std::make_shared<status::Status>(
                                 status::Status(&rpcstatus::RPCSpace(), 0, "")))}};
       },
       "rule.Actions[0].FakeErrorResponse: OK (0) not acceptable for space RPC"},
      {"peer realm ACL", [](Rule& r) { r.PeerRealmACL = "realm"; },
       "rule.PeerRealmACL: is not currently supported by this implementation"},
  };
  for (const Case& c : cases) {
    Rule r = Plain(kClientSide);
    c.change(r);
    core::Result<Rule> got = copyAndValidate(r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(status::CanonicalCode(got.error()), status::kInvalidArgument) << c.name;
    EXPECT_EQ(StatusText(got.error()), c.want) << c.name;
  }
}

TEST_F(ManagerTest, CopyIsIndependentAndAnchored) {
  Rule r = Plain(kServerSide);
  r.RPCTargetRegexp = "a";
  r.Matches = 9;
  r.Actions = {Action{.Weight = 1, .Matches = 4}};
  core::Result<Rule> copy = copyAndValidate(r);
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->Enabled);
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(copy->Matches, 0);
  EXPECT_EQ(copy->Actions[0].Matches, 0);
  EXPECT_EQ(r.Actions[0].Matches, 4);
  EXPECT_TRUE(re2::RE2::PartialMatch("a", *copy->targetRE));
  EXPECT_FALSE(re2::RE2::PartialMatch("ba", *copy->targetRE));
  EXPECT_FALSE(re2::RE2::PartialMatch("ab", *copy->targetRE));
  EXPECT_TRUE(re2::RE2::PartialMatch("", *copy->serviceRE));
  EXPECT_FALSE(re2::RE2::PartialMatch("x", *copy->serviceRE));
}

TEST_F(ManagerTest, Pickers) {
  auto picks = [](std::vector<int32_t> weights, int n) {
    Rule r = Plain(kClientSide);
    for (const int32_t w : weights) r.Actions.push_back(Action{.Weight = w});
    core::Result<Rule> copy = copyAndValidate(r);
    EXPECT_TRUE(copy.ok());
    std::vector<int> got;
    for (int i = 0; i < n; ++i) got.push_back(copy->pickAction->Pick());
    return got;
  };
  EXPECT_EQ(picks({0, 0}, 4), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(picks({7}, 2), (std::vector<int>{0, 0}));
  EXPECT_EQ(picks({}, 2), (std::vector<int>{0, 0}));  // index 0 names no action here
  EXPECT_EQ(picks({0, 5}, 3), (std::vector<int>{1, 1, 1}));

  uint64_t next = 0;
  auto draws = core::RandomOp().ScopedReplace([&next] { return next++; });
  EXPECT_EQ(picks({1, 0, 3}, 4), (std::vector<int>{0, 2, 2, 2}));
}

TEST_F(ManagerTest, InsertionOrderAndIds) {
  ASSERT_EQ(*InsertRule(Plain(kClientSide, false, "A")), 1);
  ASSERT_EQ(*InsertRule(Plain(kClientSide, false, "B")), 2);
  EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"B#2", "A#1"}));
  const std::vector<std::string> held = Descriptions(kClientSide);
  const auto held_list = deriveRulesList(kClientSide);

  core::Result<std::vector<int64_t>> ids = addRules({Plain(kClientSide, false, "C"), Plain(kClientSide, false, "D")}, kBack);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"B#2", "A#1", "C#3", "D#4"}));
  EXPECT_EQ(held_list.size(), 2u);  // a list handed out keeps its contents
  EXPECT_EQ(Counts(kClientSide).rulesCount, 4);
  EXPECT_EQ(Counts(kClientSide).ruleAddsCount, 4);
  EXPECT_EQ(Counts(kServerSide).rulesCount, 0);

  // A failed batch stores nothing, and the ID its first rule drew is spent.
  Rule bad = Plain(kClientSide);
  bad.MaxMatches = -1;
  EXPECT_FALSE(addRules({Plain(kClientSide, false, "E"), bad}, kFront).ok());
  EXPECT_EQ(Descriptions(kClientSide).size(), 4u);
  EXPECT_EQ(*InsertRule(Plain(kServerSide, false, "F")), 6);
  EXPECT_EQ(Descriptions(kServerSide), (std::vector<std::string>{"F#6"}));

  core::Result<std::vector<int64_t>> empty = addRules({}, kFront);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Descriptions(kClientSide).size(), 4u);
}

TEST_F(ManagerTest, StatefulAndStatelessNeverMix) {
  const std::string mixed = "addRules: Stateful and Stateless RPCInjectz rules cannot be mixed";
  for (const bool stored_stateful : {false, true}) {
    for (const RuleType stored_side : {kClientSide, kServerSide}) {
      resetManagerForTest();
      ASSERT_TRUE(InsertRule(Plain(stored_side, stored_stateful)).ok());
      for (const RuleType side : {kClientSide, kServerSide}) {
        const core::Result<int64_t> refused = InsertRule(Plain(side, !stored_stateful));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(StatusText(refused.error()), mixed);
        EXPECT_EQ(status::CanonicalCode(refused.error()), status::kInvalidArgument);
        EXPECT_TRUE(InsertRule(Plain(side, stored_stateful)).ok());
      }
    }
  }
  resetManagerForTest();
  const core::Result<std::vector<int64_t>> batch = addRules({Plain(kClientSide, true), Plain(kServerSide, false)}, kFront);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(StatusText(batch.error()), mixed);
}

TEST_F(ManagerTest, SwitchOffRefusesEverything) {
  bool off = false;
  Enabled().store(&off);
  for (const addWhere where : {kFront, kBack, 7}) {
    const core::Result<std::vector<int64_t>> got = addRules({Plain(kClientSide)}, where);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(status::CanonicalCode(got.error()), status::kPermissionDenied);
    EXPECT_EQ(StatusText(got.error()), "RPCInjectz2 subsystem is disabled");
  }
  EXPECT_EQ(status::CanonicalCode(InsertRule(Plain(kClientSide)).error()), status::kPermissionDenied);
  Enabled().store(&on_);
  EXPECT_EQ(StatusText(addRules({}, 7).error()), "addWhere: invalid location: 7");
}

// Two batches at once, one stateful and one stateless: exactly one is stored
// and no list ever holds both kinds.
TEST_F(ManagerTest, ConcurrentBatchesOfBothKinds) {
  for (int round = 0; round < 200; ++round) {
    resetManagerForTest();
    std::latch start(2);
    bool stored[2] = {false, false};
    auto insert = [&](int i) {
      start.arrive_and_wait();
      stored[i] = addRules({Plain(i == 0 ? kClientSide : kServerSide, i == 0)}, kFront).ok();
    };
    std::thread a(insert, 0);
    std::thread b(insert, 1);
    a.join();
    b.join();
    ASSERT_NE(stored[0], stored[1]) << "round " << round;
    int stateful = 0;
    int stateless = 0;
    for (const RuleType side : {kClientSide, kServerSide}) {
      for (const auto& r : deriveRulesList(side)) (r->Stateful ? stateful : stateless)++;
    }
    ASSERT_EQ(stateful + stateless, 1) << "round " << round;
  }
}

TEST(ManagerSetUpTest, MissingRpcSpaceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        status::InitStatus();
        setUpManager();
      },
      "util/task/go/status: unknown status space: RPC");
}

}  // namespace
}  // namespace rpcinjectz2::manager
