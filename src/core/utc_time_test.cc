// The fourteen-digit UTC time: the calendar's edges and every malformed form.
#include "core/utc_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/format.h"

namespace core {
namespace {

// Runs a table of texts through ParseUtcTime14 and checks each result against a count of seconds
// since 1970, or against the error when the case holds none. Every case is independent, and its
// text is put on the trace so that a failure names it.
TEST(UtcTime14Test, ReadsExistingTimesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;  // none: an error
  };
  // Year 0000 is a leap year in this calendar: its 29 February lies 59 days, or 5097600 seconds,
  // after its 1 January. 1900 is not one, while 2000 is.
  const Case cases[] = {
      {"20240102030405", 1704164645},
      {"19700101000000", 0},
      {"20240229235959", 1709251199},
      {"20000229000000", 951782400},
      {"99991231235959", 253402300799},
      {"00000101000000", -62167219200},
      {"00000229000000", -62162121600},
      {"20240230000000", std::nullopt},
      {"20230229000000", std::nullopt},
      {"19000229000000", std::nullopt},
      {"20241301000000", std::nullopt},
      {"20240001000000", std::nullopt},
      {"20240100000000", std::nullopt},
      {"20240101240000", std::nullopt},
      {"20240101006000", std::nullopt},
      {"20240101000060", std::nullopt},
      {"2024010100000", std::nullopt},
      {"202401010000000", std::nullopt},
      {"2024010100000a", std::nullopt},
      {"+0240101000000", std::nullopt},
      {"", std::nullopt},
      {"2024010100000\xd9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<timespec> got = ParseUtcTime14(c.text);
    if (c.seconds) {
      // Asserted, not expected, because the lines below read the value, which an error does not
      // have.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->tv_sec, *c.seconds);
      EXPECT_EQ(got->tv_nsec, 0);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                Sprintf("invalid UTC time %q: want an existing date and time as YYYYMMDDhhmmss", c.text));
    }
  }
}

}  // namespace
}  // namespace core
