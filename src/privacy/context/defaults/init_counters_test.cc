// Start-up counters: one member per wrapper, kept in the order counted.
#include "privacy/context/defaults/init_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::ConfigValidationErrors;
using privacy::context::PrivacyContextDefaultConfig;

// The counters added since `from` entries were there, as "p<source>" and
// "v<error>".
std::vector<std::string> countersSince(size_t from) {
  std::vector<std::string> out;
  // Works on a copy, so the mutex is not held during the loop, and counters added meanwhile are
  // not seen.
  const std::vector<CounterWrapper> all = initCountersForTest();
  for (size_t i = from; i < all.size(); ++i) {
    const CounterWrapper& c = all[i];
    // Comparing the two flags for inequality is an exclusive or: it fails both when neither member
    // is set and when both are. The index is printed to find the offending entry.
    EXPECT_NE(c.FailedConfigParseCounter.has_value(), c.FailedConfigValidationCounter.has_value()) << i;
    // The source is written as its enum number, so a parse failure of source 100 becomes "p100".
    if (c.FailedConfigParseCounter) out.push_back("p" + std::to_string(c.FailedConfigParseCounter->Source));
    if (c.FailedConfigValidationCounter) {
      out.push_back("v" + std::to_string(c.FailedConfigValidationCounter->ValidationError));
    }
  }
  return out;
}

TEST(InitCountersTest, MakeSetsOneMemberAndAddKeepsTheOrder) {
  const CounterWrapper parse = makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_JOB_DEFAULT);
  ASSERT_TRUE(parse.FailedConfigParseCounter.has_value());
  EXPECT_EQ(parse.FailedConfigParseCounter->Source, PrivacyContextDefaultConfig::ENV_JOB_DEFAULT);
  EXPECT_FALSE(parse.FailedConfigValidationCounter.has_value());
  const CounterWrapper validation = makeFailedConfigValidationCounter(privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID);
  ASSERT_TRUE(validation.FailedConfigValidationCounter.has_value());
  EXPECT_EQ(validation.FailedConfigValidationCounter->ValidationError,
            privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID);
  EXPECT_FALSE(validation.FailedConfigParseCounter.has_value());

  // The list is shared by the whole process and has no reset, so entries of tests that ran earlier
  // may be there. Remembering the size first lets the checks look only at what this test adds.
  const size_t from = initCountersForTest().size();
  addInitCounter(makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT));
  addInitCounter(makeFailedConfigValidationCounter(privacy::context::VALIDATION_ERROR_PRODUCT_ID_OUT_OF_RANGE));
  addInitCounter(makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY));
  // Parse and validation failures share one list, so the validation entry must come back between
  // the two parse entries, not grouped by kind.
  EXPECT_EQ(countersSince(from), (std::vector<std::string>{"p100", "v2", "p300"}));
}

// Two threads count at once, one only parse failures and one only validation
// failures: all are kept, and each thread's counters in its own order.
TEST(InitCountersTest, ConcurrentCountersKeepEachCallersOrder) {
  // 300 divides by both 3 and 2, so each source is counted 100 times and each error 150 times.
  constexpr int kEach = 300;
  const PrivacyContextDefaultConfig::Source sources[] = {PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT,
                                                         PrivacyContextDefaultConfig::ENV_JOB_DEFAULT,
                                                         PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY};
  const ConfigValidationErrors errors[] = {privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID,
                                           privacy::context::VALIDATION_ERROR_PRODUCT_ID_OUT_OF_RANGE};
  // The expected sequences are built with the same index arithmetic as the threads use. As
  // neighbouring entries differ, a lost or swapped one shifts the cycle and shows in the
  // comparison.
  std::vector<std::string> wantParse, wantValidation;
  for (int i = 0; i < kEach; ++i) {
    wantParse.push_back("p" + std::to_string(sources[i % 3]));
    wantValidation.push_back("v" + std::to_string(errors[i % 2]));
  }
  // Taken before either thread starts, so no entry of theirs falls before the baseline.
  const size_t from = initCountersForTest().size();
  std::thread parse([&] {
    for (int i = 0; i < kEach; ++i) addInitCounter(makeFailedConfigParseCounter(sources[i % 3]));
  });
  std::thread validation([&] {
    for (int i = 0; i < kEach; ++i) addInitCounter(makeFailedConfigValidationCounter(errors[i % 2]));
  });
  // Both threads must be joined before the list is read; otherwise the copy could miss their last
  // entries. They also capture the local arrays by reference.
  parse.join();
  validation.join();
  std::vector<std::string> gotParse, gotValidation;
  // How the two threads interleave is not fixed, so the mixed list cannot be compared directly.
  // Splitting it by the leading letter keeps the relative order within each kind, and each kind
  // comes from one thread.
  for (const std::string& c : countersSince(from)) (c[0] == 'p' ? gotParse : gotValidation).push_back(c);
  EXPECT_EQ(gotParse, wantParse);
  EXPECT_EQ(gotValidation, wantValidation);
}

}  // namespace
}  // namespace privacycontextdefaults
