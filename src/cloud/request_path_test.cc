/*
 * Checks the escaping byte by byte and then the paths built with it. The expected strings are the
 * exact wire form, so a change in hex case or in the unreserved set shows up here.
 */
#include "cloud/request_path.h"

#include <gtest/gtest.h>

#include "cloud/service_error.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

TEST(EscapeSegment, EncodesEverythingButUnreserved) {
  // Both fields are std::string so that the case with a NUL, built with an explicit length of 3,
  // keeps its last byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my-bucket_1.x~", "my-bucket_1.x~"},
      {"a/b", "a%2Fb"},
      {"sa@p.iam.example", "sa%40p.iam.example"},
      {"x?y#z", "x%3Fy%23z"},
      {"a b%", "a%20b%25"},
      {"ring:enable", "ring%3Aenable"},
      {std::string("\r\n\0", 3), "%0D%0A%00"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.out) << c.in;
}

TEST(ExpandPath, EachIdentifierIsOneSegment) {
  // The slashes inside the first identifier become %2F, while those of the pattern and its
  // ":enable" suffix stay.
  auto path = ExpandPath("projects/{project}/services/{api}:enable", {"p/../other", "x.velmorapis.com"});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "projects/p%2F..%2Fother/services/x.velmorapis.com:enable");
}

TEST(ExpandPath, RefusesEmptyAndDotIdentifiers) {
  struct Case {
    std::string_view id, message;
  } cases[] = {
      {"", "generic::invalid_argument: empty bucket in request path"},
      {".", "generic::invalid_argument: invalid bucket \".\" in request path"},
      {"..", "generic::invalid_argument: invalid bucket \"..\" in request path"},
  };
  for (const Case& c : cases) {
    auto path = ExpandPath("b/{bucket}/iam", {c.id});
    ASSERT_FALSE(path.ok()) << c.id;
    EXPECT_EQ(path.error().Message(), c.message);
    EXPECT_EQ(status::ApproximateCanonicalCode(path.error()), status::kInvalidArgument);
  }
}

}  // namespace
}  // namespace cloud
