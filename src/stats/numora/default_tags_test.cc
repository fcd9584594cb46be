// Parsing numora_default_tags.
#include "stats/numora/default_tags.h"

#include <gtest/gtest.h>

#include "stats/numora/config.h"

namespace numora {
namespace {

// Drives one flag value through a row of Set calls and checks its tags and text after them. The
// steps build on each other: the first accepted text is the one that each refused text must leave
// in place, and the later accepted texts must replace it.
TEST(DefaultTagsTest, PiecesReservedKeysAndReplacement) {
  InitNumora();
  defaultTagsFlag value;
  // A returned error reads as true, so false means accepted. Here "x" has one part, "a:b:c" has
  // three and the final "|" leaves an empty piece; none of them becomes a tag.
  ASSERT_FALSE(value.Set("b:2|a:1|cidc:3|cidc:1|x|a:b:c|"));
  EXPECT_EQ(value.Tags(), (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"cidc", "1"}}));
  EXPECT_EQ(value.String(), "b:2|a:1|cidc:3|cidc:1|x|a:b:c|");
  EXPECT_EQ(std::any_cast<std::string>(value.Get()), "b:2|a:1|cidc:3|cidc:1|x|a:b:c|");

  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // The first text has a good pair before the reserved key, which shows that pairs read before the
  // refusal are not kept.
  const Case cases[] = {
      {"z:1|caller:x", "-numora_default_tags: tag caller must not be set"},
      {"NumoraInternal:1", "-numora_default_tags: tag NumoraInternal must not be set"},
      {"originator:o", "-numora_default_tags: tag originator must not be set"},
  };
  for (const Case& c : cases) {
    const core::Error err = value.Set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(value.String(), "b:2|a:1|cidc:3|cidc:1|x|a:b:c|") << "the previous text stays";
    EXPECT_EQ(value.Tags().size(), 3u);
  }
  ASSERT_FALSE(value.Set("cidc:2"));
  EXPECT_EQ(value.Tags(), (std::vector<Tag>{{"cidc", "2"}})) << "a second use replaces";
  // Only "cidc" is held apart: any other repeated key keeps every pair, and
  // the reserved keys are matched whole.
  ASSERT_FALSE(value.Set("k:2|Caller:c|k:1|methods:m"));
  std::vector<Tag> tags = value.Tags();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], (Tag{"Caller", "c"}));
  EXPECT_EQ(tags[3], (Tag{"methods", "m"}));
  EXPECT_EQ(tags[1].Key + tags[2].Key, "kk");
  const std::string values = tags[1].Value + tags[2].Value;  // equal keys in no fixed order
  EXPECT_TRUE(values == "12" || values == "21") << values;
  ASSERT_FALSE(value.Set(""));
  EXPECT_TRUE(value.Tags().empty());
  EXPECT_EQ(defaultTags().String(), "");
}

}  // namespace
}  // namespace numora
