// The holders of the default and test configurations, and the flags.
#include "privacy/context/defaults/config_holder.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using google::protobuf::util::MessageDifferencer;
using privacy::context::PrivacyContextDefaultConfig;
using privacy::context::PrivacyContextDefaultTestConfig;
using production::machine_locality::Host;

// Checks the process's own holders and flags first, then the update contract on holders local to
// each test. The suite's set-up runs the component initialisation once, before the first test. The
// tests that change process-wide state put it back at their end, the flags to their defaults and
// the test configuration to empty, so that others find it as it was. The last test runs readers
// and writers in parallel.
class ConfigHolderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitPrivacyContextDefaults(); }
};

TEST_F(ConfigHolderTest, ProcessHoldersStartEmptyAndFlagsHaveTheirDefaults) {
  const PrivacyContextDefaultConfig* cfg = defaultCfg.config();
  ASSERT_NE(cfg, nullptr);
  // A serialised size of 0 shows that no field is present at all, which checks of single fields
  // would not.
  EXPECT_EQ(cfg->ByteSizeLong(), 0u) << cfg->ShortDebugString();
  EXPECT_FALSE(cfg->has_source());
  EXPECT_EQ(cfg->source(), PrivacyContextDefaultConfig::SOURCE_UNSPECIFIED);

  const PrivacyContextDefaultTestConfig* test = testDefaultCfg.config();
  ASSERT_NE(test, nullptr);
  EXPECT_FALSE(test->test_mode());
  EXPECT_EQ(test->host_kind(), Host::UNKNOWN);
  EXPECT_EQ(testHostKind(), std::nullopt);

  EXPECT_TRUE(IsDefaultConfigurationEnabled());
  EXPECT_EQ(DefaultConfiguration(), "");
  EXPECT_EQ(flag::Lookup("ddt_defaults_die_on_validation_errors")->value->String(), "false");
  EXPECT_EQ(flag::Lookup("enable_dark_launch_defaults")->value->String(), "true");
  // Set's result tests true on failure, so ASSERT_FALSE means the value was accepted. The
  // accessors are then read again to show that they follow the flag's current value.
  ASSERT_FALSE(flag::Set("ddt_default_configuration", "default_product_id: 1"));
  ASSERT_FALSE(flag::Set("ddt_enable_default_configuration", "false"));
  EXPECT_EQ(DefaultConfiguration(), "default_product_id: 1");
  EXPECT_FALSE(IsDefaultConfigurationEnabled());
  // Flags belong to the process, so the defaults are put back for the other tests.
  ASSERT_FALSE(flag::Set("ddt_default_configuration", ""));
  ASSERT_FALSE(flag::Set("ddt_enable_default_configuration", "true"));
}

TEST_F(ConfigHolderTest, TestsReplaceTheTestConfigurationThroughItsHolder) {
  ASSERT_TRUE(testDefaultCfg
                  .update([](PrivacyContextDefaultTestConfig& test) {
                    test.set_host_kind(Host::CORP);
                    return status::Status();
                  })
                  .ok());
  EXPECT_EQ(testHostKind(), std::nullopt) << "the kind counts only in test mode";
  ASSERT_TRUE(testDefaultCfg
                  .update([](PrivacyContextDefaultTestConfig& test) {
                    // The host kind from the previous update is still there, because each update
                    // starts from a copy of the current record.
                    test.set_test_mode(true);
                    return status::Status();
                  })
                  .ok());
  EXPECT_EQ(testHostKind(), Host::CORP);
  ASSERT_TRUE(testDefaultCfg
                  .update([](PrivacyContextDefaultTestConfig& test) {
                    // Drops both fields at once and leaves the shared holder as it was before the
                    // test.
                    test.Clear();
                    return status::Status();
                  })
                  .ok());
  EXPECT_EQ(testHostKind(), std::nullopt);
}

// Each row runs one update on a holder of its own that already published a
// configuration with some content.
TEST_F(ConfigHolderTest, UpdatePublishesACopyOrKeepsTheOldRecord) {
  struct Row {
    const char* name;
    configWrapper::updateFunc fn;
    status::Status want;
    bool republished;         // a new record, not the old one
    int32_t wantProductID;    // of the current record afterwards
  };
  // Captured by reference: the third row's function reads it when the update runs, by which time
  // the loop has pointed it at that row's holder.
  configWrapper* current = nullptr;  // the row's holder, for the functions
  const Row rows[] = {
      {"a failed build keeps the old record",
       [](PrivacyContextDefaultConfig& cfg) {
         // Changed before the failure on purpose: the 99 must vanish with the dropped copy and
         // leave 5 in place.
         cfg.set_origin_product_id(99);
         return status::New(3, "x");
       },
       status::New(3, "x"), false, 5},
      {"an unchanged build publishes an equal record",
       [](PrivacyContextDefaultConfig&) { return status::Status(); }, status::Status(), true, 5},
      {"a build works on a private copy",
       [&current](PrivacyContextDefaultConfig& cfg) {
         EXPECT_NE(&cfg, current->config());
         cfg.set_origin_product_id(7);
         // Reading from inside the update does not deadlock, since config() takes no lock.
         EXPECT_EQ(current->config()->origin_product_id(), 5) << "published before the build returned";
         return status::Status();
       },
       status::Status(), true, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configWrapper holder;
    holder.start();
    current = &holder;
    ASSERT_TRUE(holder
                    .update([](PrivacyContextDefaultConfig& cfg) {
                      cfg.set_origin_product_id(5);
                      // No row touches this tag, so finding it again afterwards shows that the
                      // copy carried over the fields a build left alone.
                      cfg.set_origin_product_id_source(PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT);
                      return status::Status();
                    })
                    .ok());
    const PrivacyContextDefaultConfig* before = holder.config();
    // A separate copy of the content, so that the record behind `before` can later be compared
    // with what it held at this point.
    const PrivacyContextDefaultConfig old = *before;

    const status::Status got = holder.update(row.fn);
    EXPECT_TRUE(got.Equal(row.want)) << got.String();
    EXPECT_EQ(got.msg(), row.want.msg());
    const PrivacyContextDefaultConfig* after = holder.config();
    ASSERT_NE(after, nullptr);
    // Comparing addresses is reliable here: the holder keeps the old record alive, so a new one
    // cannot reuse its memory.
    EXPECT_EQ(after != before, row.republished);
    EXPECT_EQ(after->origin_product_id(), row.wantProductID);
    EXPECT_EQ(after->origin_product_id_source(), PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT);
    // Holds for the first two rows, where the identifier stays 5; the third row changes it to 7,
    // so its whole record must differ.
    if (row.wantProductID == old.origin_product_id()) {
      EXPECT_TRUE(MessageDifferencer::Equals(*after, old)) << after->ShortDebugString();
    }
    // A reader that loaded the old record still reads what it held.
    EXPECT_TRUE(MessageDifferencer::Equals(*before, old)) << before->ShortDebugString();
  }
}

// Two writers, let through one gate together, each count the product
// identifier up on a copy of the current record and tag it with the source
// its value picks, while readers load the current record: no reader sees a
// half-built record, and no update is lost (one based on a record the other
// writer has already replaced would be).
TEST_F(ConfigHolderTest, ConcurrentReadersSeeWholeRecordsWhileTwoWritersPublish) {
  configWrapper holder;
  holder.start();
  static constexpr PrivacyContextDefaultConfig::Source kSources[] = {
      PrivacyContextDefaultConfig::CONFIG_API, PrivacyContextDefaultConfig::INTRINSIC,
      PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT, PrivacyContextDefaultConfig::ENV_JOB_DEFAULT,
      PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY, PrivacyContextDefaultConfig::FLAG_OVERRIDE,
      PrivacyContextDefaultConfig::DYNAMIC};
  // With seven sources, identifier 1 picks INTRINSIC and 7 wraps round to CONFIG_API. Neighbouring
  // identifiers get different sources, so an identifier paired with the tag of the update before
  // it is noticed.
  auto sourceOf = [](int32_t id) { return kSources[id % std::size(kSources)]; };
  constexpr int kWriters = 2, kReaders = 3, kUpdates = 2000;  // per writer
  // The count must equal the number of threads that arrive, here 2 + 3 = 5; with fewer arrivals
  // they would all wait forever.
  std::latch gate(kWriters + kReaders);
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> halfBuilt{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      gate.arrive_and_wait();
      while (writersLeft.load() > 0) {
        const PrivacyContextDefaultConfig* cfg = holder.config();
        // Identifier 0 is the empty record from start(), which carries no tag to compare.
        if (cfg->origin_product_id() != 0 && cfg->origin_product_id_source() != sourceOf(cfg->origin_product_id())) {
          halfBuilt++;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      gate.arrive_and_wait();
      for (int i = 0; i < kUpdates; ++i) {
        EXPECT_TRUE(holder
                        .update([&](PrivacyContextDefaultConfig& cfg) {
                          // Reads the copy rather than holder.config(); the copy is made under the
                          // mutex, so the two writers' increments follow one another.
                          cfg.set_origin_product_id(cfg.origin_product_id() + 1);
                          cfg.set_origin_product_id_source(sourceOf(cfg.origin_product_id()));
                          return status::Status();
                        })
                        .ok());
      }
      // Counted down after a writer's last update; the readers stop when it reaches 0.
      writersLeft--;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(halfBuilt.load(), 0);
  // Two writers with 2000 updates each give 4000, and a lost update would leave less. 4000 % 7 is
  // 3, so the final tag is ENV_JOB_DEFAULT.
  EXPECT_EQ(holder.config()->origin_product_id(), kWriters * kUpdates);
  EXPECT_EQ(holder.config()->origin_product_id_source(), sourceOf(kWriters * kUpdates));
}

}  // namespace
}  // namespace privacycontextdefaults
