#include "offline/customer_onboard/prendix/perm/bucket_name.h"

#include <gtest/gtest.h>

namespace perm {
namespace {

constexpr char kCharacters[] = "it may hold only lower-case letters, digits, \"-\", \"_\" and \".\"";
constexpr char kLength[] = "it must be 3 to 63 characters long (up to 222 when it holds dots)";
constexpr char kEnds[] = "it must begin and end with a letter or a digit";
constexpr char kPart[] = "each of its dot-separated parts must be at most 63 characters long";
constexpr char kAddress[] = "it cannot have the form of an IP address";

TEST(BucketNameProblemTest, Table) {
  const std::string part63(63, 'a');
  struct Case {
    std::string name;
    std::string want;  // "" for a name of a form the service takes
  };
  const Case cases[] = {
      {"abc", ""},
      {"new-bucket_1", ""},
      {"9lives", ""},
      {"data.example.com", ""},
      {part63, ""},
      {part63 + "." + part63 + "." + part63 + "." + std::string(30, 'b'), ""},  // 222 with dots
      {"1.2.3", ""},                                                           // three numbers: no address
      {"1.2.3.4a", ""},
      {"ab", kLength},
      {"a.", kLength},
      {part63 + "a", kLength},
      {part63 + "." + part63 + "." + part63 + "." + std::string(31, 'b'), kLength},  // 223
      {"a." + part63 + "a", kPart},
      {"My-Bucket", kCharacters},
      {"bucket name", kCharacters},
      {"b\xc3\xa4r", kCharacters},
      {"bucket/x", kCharacters},
      {"_bucket", kEnds},
      {"bucket_", kEnds},
      {"-bucket", kEnds},
      {"bucket.", kEnds},
      {".bucket", kEnds},
      {"192.168.5.4", kAddress},
      {"0.0.0.0", kAddress},
  };
  for (const Case& c : cases) EXPECT_EQ(BucketNameProblem(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace perm
