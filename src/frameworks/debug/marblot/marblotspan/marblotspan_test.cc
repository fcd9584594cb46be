// The debug-log span: its static initialisation (flags, error values, schema),
// the choice of adapter and the start of a span, completing and delivering
// entries, the call metadata entry and the side-channel record, with recording
// fake adapters and a fixed clock.
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/flag/flag.h"
#include "core/schema/schema_names.h"
#include "frameworks/debug/marblot/clientadapter/clientadapter.h"
#include "frameworks/debug/marblot/core/proto/processor_behavior.pb.h"
#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/marblot/coreutils/coreutils.h"
#include "frameworks/debug/marblot/marblotspan/trace_link.h"
#include "net/proto2/bridge/message_set.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "stats/numora/handle.h"
#include "util/status/status.h"

namespace marblotspan {
namespace {

using google::protobuf::util::MessageDifferencer;
using marblot::RequestExtensionProto;
using marblot::core::MarblotEntry;
using proto2::bridge::MessageSet;

// 2023-11-14 22:13:20.123456789 UTC.
const core::Time kNow = core::Time(std::chrono::nanoseconds(1'700'000'000'123'456'789));
// kNow cut to whole microseconds: of the final 123'456'789 ns, 123'456 us stay and 789 ns are
// dropped. The odd nanoseconds make an entry that rounds up, or that carries another unit, fail
// the comparison.
constexpr int64_t kNowMicros = 1'700'000'000'123'456;

// For tests that need the static initialisation but no adapter. SetUp runs before every test, so
// within one process InitMarblotspan is called many times and these tests count on a repeated call
// keeping the flags and error values intact.
class MarblotspanInit : public testing::Test {
 protected:
  void SetUp() override { InitMarblotspan(); }
};

TEST_F(MarblotspanInit, FlagsAreDeclaredWithTheirDefaults) {
  std::string listing;
  // The writer captures the local listing by reference, so it has to be taken off again before the
  // test returns; otherwise later flag output would write to a dead string.
  flag::CommandLine().SetOutput([&listing](std::string_view text) { listing += text; });
  flag::CommandLine().PrintDefaults();
  flag::CommandLine().SetOutput(nullptr);
  // The default is printed as the upper-case enum name, whereas the values given to flag::Set and
  // listed in the parse error are lower case. Changing either spelling breaks a different test.
  EXPECT_NE(listing.find("  -trace_span_processor_behaviour=PROCESSOR_NOT_LINKED: Behavior of how "
                         "marblot::Processor library interacts with Marblot tracer library when a binary has "
                         "linked both\n"),
            std::string::npos)
      << listing;
  // Only the start of this flag's help text is matched, with no closing newline, so text after
  // these words does not matter here. The entry above is matched up to its line end.
  EXPECT_NE(listing.find("  -trace_span_allow_marblot_tracing=false: If true, trace spans are also traced by Marblot"),
            std::string::npos)
      << listing;
  for (const char* name : {"trace_span_allow_marblot_tracing", "trace_span_processor_behaviour"}) {
    EXPECT_EQ(flag::Lookup(name)->import_path, "velmor3/frameworks/debug/marblot/marblotspan") << name;
  }
}

// Checks both the text and the identity of each error value. Callers compare with ==, so an
// accessor that built a new error on each call would still show the right text but would no longer
// match.
TEST_F(MarblotspanInit, ErrorValuesAreFixed) {
  const std::pair<const core::Error& (*)(), const char*> cases[] = {
      {ErrorClientAdapterNotInitialized, "client adapter is not set or not initialized"},
      {ErrorMarblotSpanNotEnabled, "Marblot span is not enabled"},
      {ErrorMarblotEntryIsNil, "MarblotEntry is nil"},
      {ErrorLogRPCMetadataParamsIsNil, "LogRPCMetadataParams is nil"},
  };
  for (const auto& [get, text] : cases) {
    // A copy is taken on purpose: it must still equal what the accessor returns later, so identity
    // survives copying. An error newly made from the same text must differ, which shows that ==
    // does not compare messages.
    const core::Error first = get();
    EXPECT_EQ(first.Message(), text);
    EXPECT_TRUE(first == get()) << text;
    EXPECT_FALSE(first == core::New(text)) << text;
  }
}

// Looks the enum up by name in the generated pool, so it passes only if the schema is linked in
// and registered under exactly this path and package.
TEST_F(MarblotspanInit, ProcessorBehaviourSchemaIsRegistered) {
  const google::protobuf::FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "frameworks/debug/marblot/core/proto/processor_behavior.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "marblot");
  const google::protobuf::EnumDescriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("marblot.ProcessorBehavior.Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->value_count(), 4);
  EXPECT_EQ(core::schema::EnumValueName(type, 3), "PROCESSOR_AS_OPERATION_SPAN");
  // No value has the number 9, so the name falls back to the number's decimal text instead of an
  // empty string or a failure.
  EXPECT_EQ(core::schema::EnumValueName(type, 9), "9");
}

// The DeathTest suffix makes gtest run this suite before the ordinary ones. It has no fixture, so
// it must call InitMarblotspan itself, or the flag would not be declared when the parse runs.
TEST(MarblotspanInitDeathTest, UnknownBehaviourEndsTheParse) {
  InitMarblotspan();
  // EXPECT_EXIT runs the parse in a child process, so the exit does not end the test run. The text
  // is a regular expression searched for in the child's standard error; exit code 2 must match as
  // well.
  EXPECT_EXIT(flag::CommandLine().Parse({"--trace_span_processor_behaviour=bogus"}), testing::ExitedWithCode(2),
              "invalid value \"bogus\" for flag -trace_span_processor_behaviour: valid values are: "
              "\"processor_not_linked, processor_disables_tracer, processor_disabled_by_tracer, "
              "processor_as_operation_span\"");
}

// A recording adapter whose readiness and Log answer the test chooses.
struct FakeAdapter final : clientadapter::ClientAdapter {
  std::string system;
  core::Error init_error;
  int init_ok_calls = 0;
  // Models an adapter that is ready when picked and gone when asked again. With the value 2, call
  // 1 answers init_error and call 2 onwards answers "adapter went away".
  int fail_init_from_call = 0;  // InitOk fails from this call on (0: never)
  core::Error log_error;
  // Copies of the entries in order of delivery. New itself delivers a start entry for an enabled
  // span, so tests that look at later entries clear this first.
  std::vector<MarblotEntry> logged;

  explicit FakeAdapter(std::string name) : system(std::move(name)) {}
  core::Error InitOk() override {
    // Counted before the comparison, so the first call has number 1 and fail_init_from_call = 1
    // would fail from the very start.
    ++init_ok_calls;
    if (fail_init_from_call != 0 && init_ok_calls >= fail_init_from_call) return core::New("adapter went away");
    return init_error;
  }
  core::Error Log(const MarblotEntry& entry) override {
    // Recorded before log_error is returned, so an entry the adapter refuses still appears in
    // logged.
    logged.push_back(entry);
    return log_error;
  }
  std::string SystemName() override { return system; }
};

// Runs each test with tracing allowed, one ready adapter under "DefaultClient" and the clock held
// at kNow. Flags and adapter registrations are process-wide, so whatever a test changes there has
// to be undone in TearDown.
class SpanTest : public testing::Test {
 protected:
  void SetUp() override {
    InitMarblotspan();
    ASSERT_TRUE(flag::Set("trace_span_allow_marblot_tracing", "true").ok());
    Use("DefaultClient", default_);
  }
  void TearDown() override {
    // The registered factories capture the fixture's this pointer. Replacing them with null here
    // keeps a later test from calling a factory whose fixture has been destroyed, and leaves the
    // next test without a leftover adapter.
    clientadapter::Register("DefaultClient", nullptr);
    clientadapter::Register("EnvelopeClient", nullptr);
    ASSERT_TRUE(flag::Set("trace_span_allow_marblot_tracing", "false").ok());
    // Reset even for tests that leave it alone, since the side-channel test goes through all the
    // behaviours and the default-value and side-channel checks depend on the starting one.
    ASSERT_TRUE(flag::Set("trace_span_processor_behaviour", "processor_not_linked").ok());
  }

  // Registers a factory that hands out `adapter` and counts its calls.
  void Use(const std::string& name, std::shared_ptr<FakeAdapter> adapter) {
    // The lambda holds its own shared_ptr, so the adapter lives as long as the registration, and
    // every factory call hands out the same object. That lets a test change init_error or
    // log_error after a span was made.
    clientadapter::Register(name, [this, adapter] {
      ++factory_calls_;
      return adapter;
    });
  }

  // A span that could not be made ends the test as a failure (gtest reports
  // the exception) instead of handing the caller a null pointer.
  std::shared_ptr<Span> MustNew(const Options& options) {
    // New has three outcomes: an error, success with a null span, and success with a span. Both of
    // the first two throw here. ASSERT macros cannot be used because they return without a value
    // and so need a void function.
    core::Result<std::shared_ptr<Span>> made = Span::New(options);
    if (!made.ok()) throw std::runtime_error("Span::New: " + made.error().Message());
    if (*made == nullptr) throw std::runtime_error("Span::New gave no span");
    return *made;
  }

  std::shared_ptr<FakeAdapter> default_ = std::make_shared<FakeAdapter>("fake-system");
  int factory_calls_ = 0;
  // A fixture member, so the replacement is in place before SetUp runs and lasts for the whole
  // test, including the start entries that New logs.
  core::Replaceable<core::Time()>::Scoped clock_ = ClockOp().ScopedReplace([] { return kNow; });
};

TEST_F(SpanTest, FlagOffMakesNoSpanAndAsksNoAdapter) {
  ASSERT_TRUE(flag::Set("trace_span_allow_marblot_tracing", "false").ok());
  MessageSet ext;
  // Format 5 is one that New rejects when it reads the channel. Getting success with this channel
  // therefore shows that the flag is checked before the side channel is read.
  ext.MutableExtension(RequestExtensionProto::message_set_extension)->set_token_format(5);
  const Options cases[] = {
      {},
      {.Name = "/Svc.M", .TraceID = 1, .SpanID = 2, .EnableForRoot = true},
      {.Name = "/MarblotIngest.Append"},
      {.ReqExt = &ext},
  };
  for (const Options& options : cases) {
    core::Result<std::shared_ptr<Span>> made = Span::New(options);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(*made, nullptr);
  }
  // SetUp did register a usable adapter, so zero calls means the flag check comes before the
  // adapter lookup as well.
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(SpanTest, AdapterChoice) {
  // With no adapter registered, even the never-logged name "/MarblotIngest.Append" gives the
  // error. The adapter check thus comes before the name check; swapping them would turn that case
  // into a quiet null span.
  clientadapter::Register("DefaultClient", nullptr);
  for (const char* name : {"/Svc.M", "/MarblotIngest.Append"}) {
    core::Result<std::shared_ptr<Span>> made = Span::New({.Name = name});
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_TRUE(made.error() == ErrorClientAdapterNotInitialized()) << name;
  }

  Use("DefaultClient", default_);
  // With a ready adapter the same name now gives success and no span. EnableForRoot is set so that
  // a span wrongly made here would also leave a start entry in logged.
  core::Result<std::shared_ptr<Span>> ignored = Span::New({.Name = "/MarblotIngest.Append", .EnableForRoot = true});
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(*ignored, nullptr);
  EXPECT_TRUE(default_->logged.empty());

  // The default adapter is still registered but answers an error from InitOk, so the choice moves
  // on to "EnvelopeClient". The system name in the tracer metadata shows which adapter was taken.
  default_->init_error = core::New("not ready");
  auto envelope = std::make_shared<FakeAdapter>("envelope");
  Use("EnvelopeClient", envelope);
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M"});
  EXPECT_EQ(span->TracerMetadata().system(), "envelope");

  // Ready when chosen, not when asked again.
  auto fickle = std::make_shared<FakeAdapter>("fickle");
  // The first InitOk call, during the choice, succeeds and the second, inside New, fails. New then
  // passes on the adapter's own error rather than ErrorClientAdapterNotInitialized.
  fickle->fail_init_from_call = 2;
  Use("DefaultClient", fickle);
  core::Result<std::shared_ptr<Span>> failed = Span::New({.Name = "/Svc.M"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "adapter went away");
}

// Without a side channel, a parent or EnableForRoot a span is still made, but its state stays
// unspecified: it logs nothing, yet it can still write its metadata for the next process.
TEST_F(SpanTest, RootWithoutEnableForRootDoesNotLog) {
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .TraceID = 1, .SpanID = 2});
  EXPECT_EQ(span->TracingState(), marblot::core::TRACING_STATE_UNSPECIFIED);
  EXPECT_TRUE(default_->logged.empty());

  perftools::tracing::RPCClientRequestInfo request;
  // size_bytes_wire is a required field, so this message can be encoded and the call gets as far
  // as the enabled check.
  request.set_size_bytes_wire(3);
  EXPECT_TRUE(span->LogRPCRequest("/Svc.M", request) == ErrorMarblotSpanNotEnabled());
  // The required field is left out. The encoding error wins over ErrorMarblotSpanNotEnabled, so
  // the message is encoded before the span's state is looked at.
  perftools::tracing::RPCClientRequestInfo incomplete;
  const core::Error err = span->LogRPCRequest("/Svc.M", incomplete);
  EXPECT_EQ(err.Message(), "proto: required field size_bytes_wire not set");

  std::unique_ptr<MessageSet> channel;
  ASSERT_TRUE(span->AddToSideChannel(channel).ok());
  ASSERT_NE(channel, nullptr);
  const coreutils::RequestMetadataResult read = coreutils::RequestMetadata(channel.get());
  ASSERT_TRUE(read.error.ok());
  // Unspecified is the enum's default, so the has check matters: the state is written explicitly,
  // not merely read back as the default of an absent field.
  EXPECT_TRUE(read.metadata->has_state());
  EXPECT_EQ(read.metadata->state(), marblot::core::TRACING_STATE_UNSPECIFIED);
  EXPECT_FALSE(read.metadata->has_owner()) << "a span without owner sends none";
  EXPECT_EQ(read.metadata->tracer_metadata().span_id(), 2u);
}

// Follows the start entry that New delivers for an enabled span, first for a root and then for its
// child. No Log method is called here, so each entry counted comes from New.
TEST_F(SpanTest, EnabledSpansLogTheirStart) {
  auto owner = std::make_shared<marblot::core::TraceOwner>();
  owner->set_aldune_id(77);
  std::shared_ptr<Span> root =
      MustNew({.Name = "/Svc.M", .TraceID = 1, .SpanID = 2, .TraceOwner = owner, .EnableForRoot = true});
  ASSERT_EQ(default_->logged.size(), 1u);
  const MarblotEntry& start = default_->logged[0];
  EXPECT_TRUE(start.connection().has_no_parent());
  EXPECT_EQ(start.tracer_metadata().trace_id(), 1u);
  EXPECT_EQ(start.tracer_metadata().span_id(), 2u);
  EXPECT_EQ(start.tracer_metadata().start_time_micro(), static_cast<uint64_t>(kNowMicros));
  EXPECT_EQ(start.tracer_metadata().system(), "fake-system");
  EXPECT_EQ(start.tracer_metadata().name(), "/Svc.M");
  EXPECT_FALSE(start.tracer_metadata().has_end_time_micro());
  EXPECT_EQ(start.micro_timestamp(), kNowMicros);
  EXPECT_EQ(start.owner().aldune_id(), 77);
  EXPECT_FALSE(start.has_payload());

  // EnableForRoot is not set: the child is enabled only because its parent is, and it takes over
  // the owner with id 77. Its start entry carries the parent's whole tracer metadata, not just the
  // span id.
  std::shared_ptr<Span> child = MustNew({.Name = "/Svc.Child", .TraceID = 1, .SpanID = 3, .Parent = root});
  EXPECT_EQ(child->TracingState(), marblot::core::TRACING_STATE_ENABLED);
  ASSERT_EQ(default_->logged.size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(default_->logged[1].connection().parent(), root->TracerMetadata()));
  EXPECT_EQ(default_->logged[1].owner().aldune_id(), 77);  // the parent's owner
}

TEST_F(SpanTest, SideChannelComesBeforeParentAndRoot) {
  std::shared_ptr<Span> parent = MustNew({.Name = "/Svc.P", .EnableForRoot = true});
  // Drops the parent's own start entry, so that the empty check below speaks only for the span
  // made from the side channel.
  default_->logged.clear();

  marblot::core::RequestMetadata disabled;
  disabled.set_state(marblot::core::TRACING_STATE_DISABLED);
  disabled.mutable_owner()->set_aldune_id(5);
  MessageSet channel;
  RequestExtensionProto* ext = channel.MutableExtension(RequestExtensionProto::message_set_extension);
  // The token is a serialised RequestMetadata and format 1 is the encoding New accepts for it.
  // AddToSideChannel writes the same pair.
  ext->set_token(disabled.SerializeAsString());
  ext->set_token_format(1);
  // All three sources are present and they disagree: the parent and the root switch would enable
  // the span, the channel disables it. The disabled state and owner 5 show that the channel
  // decides.
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .Parent = parent, .ReqExt = &channel, .EnableForRoot = true});
  EXPECT_EQ(span->TracingState(), marblot::core::TRACING_STATE_DISABLED);
  EXPECT_EQ(span->TraceOwner()->aldune_id(), 5);
  EXPECT_TRUE(default_->logged.empty());

  auto explicitOwner = std::make_shared<marblot::core::TraceOwner>();
  explicitOwner->set_wendril_user("w");
  // An explicit owner replaces the inherited one as a whole. Nothing is merged, so the channel's
  // aldune_id of 5 must not show up beside wendril_user.
  span = MustNew({.Name = "/Svc.M", .ReqExt = &channel, .TraceOwner = explicitOwner});
  EXPECT_EQ(span->TraceOwner()->wendril_user(), "w");
  EXPECT_FALSE(span->TraceOwner()->has_aldune_id());

  // ext points into channel, so this changes what the next New reads. The token itself is still
  // valid; the unknown format alone is enough to fail, and New does not fall back to another
  // source.
  ext->set_token_format(5);
  core::Result<std::shared_ptr<Span>> failed = Span::New({.Name = "/Svc.M", .ReqExt = &channel});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "unsupported token format: 5");

  // A side channel without the extension is passed over.
  MessageSet empty;
  EXPECT_EQ(MustNew({.Name = "/Svc.M", .ReqExt = &empty, .EnableForRoot = true})->TracingState(),
            marblot::core::TRACING_STATE_ENABLED);
}

// A span inherits from the first source present (side channel, parent, root
// switch) and from that source only, even where it gives nothing.
TEST_F(SpanTest, InheritsFromTheFirstSourceOnly) {
  auto owner = std::make_shared<marblot::core::TraceOwner>();
  owner->set_aldune_id(77);
  // Owner 77 and span id 8 are recognisable marks: wherever either turns up in the table below, it
  // was inherited from this span. noOwner uses span id 9 for the same reason.
  const std::shared_ptr<Span> enabled =
      MustNew({.Name = "/Svc.P", .SpanID = 8, .TraceOwner = owner, .EnableForRoot = true});
  const std::shared_ptr<Span> noOwner = MustNew({.Name = "/Svc.Q", .SpanID = 9, .EnableForRoot = true});
  const auto channelOf = [](const marblot::core::RequestMetadata& metadata) {
    auto channel = std::make_shared<MessageSet>();
    RequestExtensionProto* ext = channel->MutableExtension(RequestExtensionProto::message_set_extension);
    ext->set_token(metadata.SerializeAsString());
    ext->set_token_format(1);
    return channel;
  };
  marblot::core::RequestMetadata nothing;
  marblot::core::RequestMetadata enabledNoParent;
  enabledNoParent.set_state(marblot::core::TRACING_STATE_ENABLED);
  marblot::core::RequestMetadata suppressed;
  suppressed.set_state(marblot::core::TRACING_STATE_SUPPRESSED_BY_PROCESSOR);
  suppressed.mutable_owner()->set_aldune_id(9);
  marblot::core::RequestMetadata disabled;
  disabled.set_state(marblot::core::TRACING_STATE_DISABLED);
  // The temporary channel lives until the end of this statement, which covers the New call that
  // reads it. Holding the raw pointer any longer would leave it dangling.
  const std::shared_ptr<Span> disabledParent = MustNew({.Name = "/Svc.D", .ReqExt = channelOf(disabled).get()});

  // The span-start entry expected: none, one without a parent (0), or one
  // with the parent of that span id.
  constexpr int kNoStart = -1;
  struct Case {
    const char* name;
    std::shared_ptr<MessageSet> channel;
    std::shared_ptr<Span> parent;
    marblot::core::TracingState state;
    // Compared with the owner's aldune_id; 0 also stands for a null owner pointer, so no case may
    // use an owner whose id is 0.
    int64_t owner;  // 0: none
    int start;
  };
  // The channel rows also pass the enabled parent, as bait. In the first row a fall-through would
  // give state enabled and owner 77; the expected result is unspecified and no owner, because a
  // present channel ends the search even when it holds nothing.
  const Case cases[] = {
      {"side channel without state or owner", channelOf(nothing), enabled, marblot::core::TRACING_STATE_UNSPECIFIED, 0,
       kNoStart},
      {"side channel enabled without tracer metadata", channelOf(enabledNoParent), enabled,
       marblot::core::TRACING_STATE_ENABLED, 0, 0},
      {"side channel suppressed with owner", channelOf(suppressed), enabled,
       marblot::core::TRACING_STATE_SUPPRESSED_BY_PROCESSOR, 9, kNoStart},
      {"enabled parent", nullptr, enabled, marblot::core::TRACING_STATE_ENABLED, 77, 8},
      {"parent without owner", nullptr, noOwner, marblot::core::TRACING_STATE_ENABLED, 0, 9},
      {"disabled parent", nullptr, disabledParent, marblot::core::TRACING_STATE_DISABLED, 0, kNoStart},
  };
  for (const Case& c : cases) {
    default_->logged.clear();
    // EnableForRoot is set in every case, so a span that wrongly went on to the root switch would
    // come out enabled and fail the unspecified, disabled and suppressed rows.
    const std::shared_ptr<Span> span =
        MustNew({.Name = "/Svc.M", .Parent = c.parent, .ReqExt = c.channel.get(), .EnableForRoot = true});
    EXPECT_EQ(span->TracingState(), c.state) << c.name;
    EXPECT_EQ(span->TraceOwner() == nullptr ? 0 : span->TraceOwner()->aldune_id(), c.owner) << c.name;
    if (c.start == kNoStart) {
      EXPECT_TRUE(default_->logged.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(default_->logged.size(), 1u) << c.name;
    const MarblotEntry& start = default_->logged[0];
    EXPECT_EQ(start.connection().has_no_parent(), c.start == 0) << c.name;
    // For start 0 no parent is set and reading it yields the default message with span id 0, so
    // this one comparison serves both kinds of start entry.
    EXPECT_EQ(start.connection().parent().span_id(), static_cast<uint64_t>(c.start)) << c.name;
    EXPECT_EQ(start.has_owner(), c.owner != 0) << c.name;
  }
}

TEST_F(SpanTest, LogMarblotEntryCompletesAndDelivers) {
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .TraceID = 4, .EnableForRoot = true});
  default_->logged.clear();
  EXPECT_TRUE(span->LogMarblotEntry(nullptr) == ErrorMarblotEntryIsNil());

  MarblotEntry entry;
  // An explicit 0 counts as a set time. The entry must keep it rather than take the clock's value,
  // so completion has to test for presence, not for zero.
  entry.set_micro_timestamp(0);
  // This log has no time and takes the entry's, here 0; the next one has 9 and keeps it. The has
  // check below tells a filled-in 0 from a field left unset.
  entry.mutable_payload()->add_logs()->set_msg("no time");
  entry.mutable_payload()->add_logs()->set_micro_timestamp(9);
  ASSERT_TRUE(span->LogMarblotEntry(&entry).ok());
  EXPECT_EQ(entry.micro_timestamp(), 0);
  EXPECT_TRUE(entry.payload().logs(0).has_micro_timestamp());
  EXPECT_EQ(entry.payload().logs(0).micro_timestamp(), 0);
  EXPECT_EQ(entry.payload().logs(1).micro_timestamp(), 9);
  EXPECT_EQ(entry.tracer_metadata().trace_id(), 4u);
  EXPECT_FALSE(entry.has_owner());
  ASSERT_EQ(default_->logged.size(), 1u);

  MarblotEntry ignored;
  // The name in the entry's own tracer metadata decides whether it is dropped, although the span's
  // name is an ordinary one. The call still succeeds and logged stays at one entry.
  ignored.mutable_tracer_metadata()->set_name("Sent.MarblotIngest.Flush");
  ASSERT_TRUE(span->LogMarblotEntry(&ignored).ok());
  EXPECT_EQ(ignored.micro_timestamp(), kNowMicros);  // completed all the same
  EXPECT_EQ(default_->logged.size(), 1u);

  default_->log_error = core::New("backend full");
  MarblotEntry refused;
  // Equality, not just matching text, is required: the adapter's error reaches the caller as it
  // is.
  EXPECT_TRUE(span->LogMarblotEntry(&refused) == default_->log_error);

  // Readiness is asked again for each entry, so a span can outlive its adapter's ready state.
  // Unlike New, this path answers with the fixed error value and not the adapter's "gone".
  default_->init_error = core::New("gone");
  MarblotEntry late;
  EXPECT_TRUE(span->LogMarblotEntry(&late) == ErrorClientAdapterNotInitialized());
}

TEST_F(SpanTest, LogRPCRequestAndResponse) {
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .EnableForRoot = true});
  default_->logged.clear();
  perftools::tracing::RPCClientRequestInfo message;
  message.set_size_bytes_wire(3);
  ASSERT_TRUE(span->LogRPCRequest("/Svc.M", message).ok());
  // The method is given here without the leading slash and above with one. Each entry must show it
  // exactly as passed, so neither form is normalised.
  ASSERT_TRUE(span->LogRPCResponse("Svc.M", message).ok());
  ASSERT_EQ(default_->logged.size(), 2u);
  const marblot::core::RPCPayload& request = default_->logged[0].payload().rpc_payload();
  EXPECT_EQ(request.full_method_name(), "/Svc.M");
  ASSERT_EQ(request.request_stream_size(), 1);
  EXPECT_EQ(request.request_stream(0).payload().proto_bytes(), message.SerializeAsString());
  // The descriptor name travels with the encoded bytes, so a reader of the entry can tell which
  // message type to decode them as.
  EXPECT_EQ(request.request_stream(0).payload().descriptor_name(), "perftools.tracing.RPCClientRequestInfo");
  EXPECT_EQ(request.request_stream(0).micro_timestamp(), kNowMicros);
  EXPECT_FALSE(request.request_stream(0).has_sequence());
  const marblot::core::RPCPayload& response = default_->logged[1].payload().rpc_payload();
  EXPECT_EQ(response.full_method_name(), "Svc.M");
  EXPECT_EQ(response.request_stream_size(), 0);
  EXPECT_EQ(response.response_stream_size(), 1);
}

TEST_F(SpanTest, LogRPCMetadataFields) {
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .TraceID = 11, .SpanID = 12, .EnableForRoot = true});
  EXPECT_TRUE(span->LogRPCMetadata(nullptr) == ErrorLogRPCMetadataParamsIsNil());

  struct Case {
    const char* name;
    LogRPCMetadataParams params;
    int64_t elapsed_us, latency_us, start_us;
    double deadline_sec;
    marblot::core::RPCMetadata::SecurityLevel level;
  };
  // The default time value. StartTime in the first case is this same value, which must come out as
  // 0 microseconds.
  const core::Time epoch{};
  // Durations and instants round differently. A latency of -1999 ns becomes -1 us, toward zero,
  // but a start 1 ns before the epoch becomes -1 us and a deadline 100 ms before it -1.0 s, both
  // downward. A deadline of 12900 ms gives 12.0. A missing deadline still produces a fixed value.
  const Case cases[] = {
      {"zeros and no deadline", {.StartTime = epoch}, 0, 0, 0, -62135596800.0, marblot::core::RPCMetadata::NONE},
      {"rounding toward zero",
       {.Deadline = epoch + std::chrono::milliseconds(12900),
        .StartTime = epoch + std::chrono::nanoseconds(1999),
        .ClientLatency = std::chrono::nanoseconds(-1999),
        .ClientElapsedTime = std::chrono::nanoseconds(1999),
        .SecurityLevel = security_narv_l2::INTEGRITY_ONLY},
       1, -1, 1, 12.0, marblot::core::RPCMetadata::INTEGRITY},
      {"before the epoch",
       {.Deadline = epoch - std::chrono::milliseconds(100),
        .StartTime = epoch - std::chrono::nanoseconds(1),
        .SecurityLevel = security_narv_l2::INTEGRITY_AND_PRIVACY},
       0, 0, -1, -1.0, marblot::core::RPCMetadata::PRIVACY_AND_INTEGRITY},
  };
  for (const Case& c : cases) {
    default_->logged.clear();
    ASSERT_TRUE(span->LogRPCMetadata(&c.params).ok()) << c.name;
    ASSERT_EQ(default_->logged.size(), 1u);
    const marblot::core::RPCMetadata& m = default_->logged[0].payload().rpc_metadata();
    // Several expected values are 0, so presence is checked on its own: these fields are written
    // even when they equal their defaults.
    EXPECT_TRUE(m.has_elapsed_time_us() && m.has_client_latency_us() && m.has_client_start_time_us() &&
                m.has_deadline_sec() && m.has_requested_security_level() && m.has_dravel_trace_id())
        << c.name;
    EXPECT_EQ(m.elapsed_time_us(), c.elapsed_us) << c.name;
    EXPECT_EQ(m.client_latency_us(), c.latency_us) << c.name;
    EXPECT_EQ(m.client_start_time_us(), c.start_us) << c.name;
    EXPECT_EQ(m.deadline_sec(), c.deadline_sec) << c.name;
    EXPECT_EQ(m.requested_security_level(), c.level) << c.name;
    // The two ids come from the span's own TraceID and SpanID, since LogRPCMetadataParams has no
    // field for them.
    EXPECT_EQ(m.dravel_trace_id(), 11u);
    EXPECT_EQ(m.dravel_span_id(), 12u);
    EXPECT_FALSE(m.has_status_proto() || m.has_peer_uri() || m.has_type() || m.has_direction()) << c.name;
  }

  // The status is made with a null space, which shows up as "generic" in the logged status.
  const status::Status failed(nullptr, 5, "missing");
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, "\x02a" would be a single character instead of two.
  const numora::Handle tags("", "", "", "", std::string("\x02" "a\x03" "1"), "", nullptr);
  MessageSet request;
  // Request, encrypted and response sets each hold a different message type, so an extension
  // logged in the wrong list shows up by its ms_extension number.
  request.MutableExtension(util::StatusProto::message_set_extension)->set_code(1);
  MessageSet encrypted;
  // The value 8 here and 9 in the response set keep the two encodings different, so the search for
  // these bytes further down cannot hit the plain response extension.
  encrypted.MutableExtension(perftools::tracing::RPCClientResponseInfo::message_set_extension)->set_size_bytes_wire(8);
  MessageSet response;
  response.MutableExtension(perftools::tracing::RPCClientRequestInfo::message_set_extension)->set_size_bytes_wire(9);
  const LogRPCMetadataParams full{
      .MethodName = "Svc.M",
      .WEXNET = {"a", "b", "u", "MyJob", 3, "p"},
      .Status = &failed,
      .Numora = &tags,
      .ReqExt = &request,
      .EncryptedReqExt = &encrypted,
      .RespExt = &response,
  };
  default_->logged.clear();
  ASSERT_TRUE(span->LogRPCMetadata(&full).ok());
  const marblot::core::EntryPayload& payload = default_->logged.at(0).payload();
  EXPECT_EQ(payload.rpc_metadata().full_method_name(), "Svc.M");
  // The address is built from the WEXNET parts in order, with "MyJob" put in lower case, the task
  // 3 after it and the port "p" after the colon.
  EXPECT_EQ(payload.rpc_metadata().wexnet_address(), "/wexnet/a/pellar/b/wexnet/u/myjob/3:p");
  EXPECT_EQ(payload.rpc_metadata().status_proto().code(), 5);
  EXPECT_EQ(payload.rpc_metadata().status_proto().space(), "generic");
  ASSERT_EQ(payload.rpc_metadata().numora_tags_size(), 1);
  EXPECT_EQ(payload.rpc_metadata().numora_tags(0).service_name(), "a");
  EXPECT_EQ(payload.rpc_payload().full_method_name(), "Svc.M");
  ASSERT_EQ(payload.rpc_payload().serialized_request_extension_size(), 1);
  EXPECT_EQ(payload.rpc_payload().serialized_request_extension(0).ms_extension(), 10071);
  ASSERT_EQ(payload.rpc_payload().serialized_response_extension_size(), 1);
  EXPECT_EQ(payload.rpc_payload().serialized_response_extension(0).ms_extension(), 6120541);
  // The encrypted extensions are nowhere in the entry.
  const std::string wire = default_->logged.at(0).SerializeAsString();
  // Searches the whole encoded entry for the extension's own bytes, so a leak is found in whatever
  // field it sits. The required size field is set, so the searched string is not empty.
  const std::string secret = encrypted.GetExtension(perftools::tracing::RPCClientResponseInfo::message_set_extension)
                                 .SerializeAsString();
  EXPECT_EQ(wire.find(secret), std::string::npos);
}

TEST_F(SpanTest, AddToSideChannelFollowsTheProcessorBehaviour) {
  auto owner = std::make_shared<marblot::core::TraceOwner>();
  owner->set_quillop_id(6);
  std::shared_ptr<Span> span = MustNew({.Name = "/Svc.M", .TraceID = 1, .TraceOwner = owner, .EnableForRoot = true});

  // A null channel stands for a call that has no side channel yet; AddToSideChannel has to make
  // one and hand it over through this pointer.
  std::unique_ptr<MessageSet> fresh;
  ASSERT_TRUE(span->AddToSideChannel(fresh).ok());
  ASSERT_NE(fresh, nullptr);
  const RequestExtensionProto& written = fresh->GetExtension(RequestExtensionProto::message_set_extension);
  EXPECT_EQ(written.token_format(), 1);
  // Builds the expected record by hand from the span's three parts (metadata, state and owner) and
  // compares the encoded bytes, so a missing or an extra field would both show.
  marblot::core::RequestMetadata want;
  *want.mutable_tracer_metadata() = span->TracerMetadata();
  want.set_state(marblot::core::TRACING_STATE_ENABLED);
  *want.mutable_owner() = *owner;
  EXPECT_EQ(written.token(), want.SerializeAsString());
  // ListFields also reports set extensions, so a count of one means that nothing but the Marblot
  // extension was added to the new channel.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  fresh->GetReflection()->ListFields(*fresh, &fields);
  EXPECT_EQ(fields.size(), 1u);

  struct Case {
    const char* behaviour;
    bool kept;
  };
  // Concerns only a channel that already carries the extension. With the first two behaviours the
  // present record stays; with the other two, the default among them, the span overwrites it. Both
  // outcomes count as success, so a caller cannot tell them apart by the returned error.
  const Case cases[] = {
      {"processor_as_operation_span", true},
      {"processor_disables_tracer", true},
      {"processor_disabled_by_tracer", false},
      {"processor_not_linked", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(flag::Set("trace_span_processor_behaviour", c.behaviour).ok());
    auto existing = std::make_unique<MessageSet>();
    // Not a valid record, which does no harm: the extension's presence is what matters, and the
    // text only marks who wrote it.
    existing->MutableExtension(RequestExtensionProto::message_set_extension)->set_token("theirs");
    ASSERT_TRUE(span->AddToSideChannel(existing).ok()) << c.behaviour;
    const std::string& token = existing->GetExtension(RequestExtensionProto::message_set_extension).token();
    EXPECT_EQ(token == "theirs", c.kept) << c.behaviour;
  }
}

TEST_F(SpanTest, SideChannelRoundTrip) {
  std::shared_ptr<Span> sender = MustNew({.Name = "/Svc.Out", .TraceID = 21, .SpanID = 22, .EnableForRoot = true});
  std::unique_ptr<MessageSet> channel;
  ASSERT_TRUE(sender->AddToSideChannel(channel).ok());
  default_->logged.clear();
  MessageSet received;
  // Goes through wire bytes as a real call would, so the receiver works from a parsed copy and
  // shares no object with the sender.
  ASSERT_TRUE(received.ParseFromString(channel->SerializeAsString()));
  // Neither Parent nor EnableForRoot is given, so the receiver can only be enabled through the
  // channel, and its start entry names the sender as parent across the process boundary.
  std::shared_ptr<Span> receiver = MustNew({.Name = "/Svc.In", .TraceID = 21, .SpanID = 23, .ReqExt = &received});
  EXPECT_EQ(receiver->TracingState(), marblot::core::TRACING_STATE_ENABLED);
  ASSERT_EQ(default_->logged.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(default_->logged[0].connection().parent(), sender->TracerMetadata()));
}

// The trace client makes its debug-log spans here once the component is up:
// a child of a traced span whose debug-log span is enabled gets an enabled one
// of its own, with the trace's identifiers; creation errors reach the client.
TEST_F(SpanTest, TraceClientMakesDebugLogSpansHere) {
  std::shared_ptr<Span> root = MustNew({.Name = "/Svc.M", .TraceID = 1, .SpanID = 2, .EnableForRoot = true});
  // ForTrace and FromTrace must be exact inverses for a real span: the same pointer comes back,
  // not a copy. Null stays null, and a plain trace::MarblotSpan that holds no debug-log span gives
  // null.
  std::shared_ptr<trace::MarblotSpan> held = ForTrace(root);
  EXPECT_EQ(FromTrace(held), root);
  EXPECT_EQ(ForTrace(nullptr), nullptr);
  EXPECT_EQ(FromTrace(std::make_shared<trace::MarblotSpan>()), nullptr);

  core::Result<std::shared_ptr<trace::MarblotSpan>> made =
      trace::NewMarblotSpanOp()({.name = "/Svc.Child", .trace_id = 1, .span_id = 3, .parent = held});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<Span> child = FromTrace(*made);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->TracingState(), marblot::core::TRACING_STATE_ENABLED);
  EXPECT_EQ(child->TracerMetadata().span_id(), 3u);
  // One start entry from the root made directly and one from the child made through the trace
  // client's hook.
  ASSERT_EQ(default_->logged.size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(default_->logged[1].connection().parent(), root->TracerMetadata()));

  // The root span keeps its own adapter, but a new span has to choose one afresh, so creation now
  // fails. The client must receive the fixed error value itself, not a wrapped copy of it.
  clientadapter::Register("DefaultClient", nullptr);
  made = trace::NewMarblotSpanOp()({.name = "/Svc.Child", .trace_id = 1, .span_id = 4, .parent = held});
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error() == ErrorClientAdapterNotInitialized());
}

}  // namespace
}  // namespace marblotspan
