/*
 * Runs BucketNameProblem over a table of good and bad names and compares the exact message, which
 * also fixes which rule answers for each name. The lengths sit right at the limits or one past
 * them where that matters.
 */
#include "offline/customer_onboard/prendix/perm/bucket_name.h"

#include <gtest/gtest.h>

#include <string>

namespace perm {
namespace {

TEST(BucketNameProblemTest, NamesTheServiceWouldRefuse) {
  // The parentheses matter: with braces this would be a string of two characters.
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    const char* problem;  // "" for a good name
  };
  // Of the long names, the one ending in 31 letters has 3 * 63 + 3 + 31 = 223 characters, one too
  // many, though each part fits. The one with 64 letters before ".b" is well within 222 and fails
  // by its first part alone.
  const Case cases[] = {
      {"my-landing_bucket1", ""},
      {"abc", ""},
      {label63, ""},
      {label63 + "." + label63 + "." + label63 + ".a1", ""},  // 194 characters with dots
      {"1.2.3.x", ""},
      {"ab", "it must have 3 to 63 characters (up to 222 with dots)"},
      {label63 + "a", "it must have 3 to 63 characters (up to 222 with dots)"},
      {label63 + "." + label63 + "." + label63 + "." + std::string(31, 'b'), "it must have 3 to 222 characters"},
      {label63 + "a.b", "each of its dot-separated parts may have at most 63 characters"},
      {"My-Bucket", "it may hold only lower-case letters, digits, \"-\", \"_\" and \".\""},
      {"my bucket", "it may hold only lower-case letters, digits, \"-\", \"_\" and \".\""},
      {"_bucket", "it must begin and end with a lower-case letter or a digit"},
      {"bucket-", "it must begin and end with a lower-case letter or a digit"},
      {"192.168.5.4", "it must not be an IP address (four dot-separated numbers)"},
  };
  for (const Case& c : cases) EXPECT_EQ(BucketNameProblem(c.name), c.problem) << c.name;
}

}  // namespace
}  // namespace perm
