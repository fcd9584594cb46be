// Parsing numora_default_tags.
#include "stats/numora/default_tags.h"

#include <gtest/gtest.h>

#include "stats/numora/config.h"

namespace numora {
namespace {

TEST(DefaultTagsTest, PiecesReservedKeysAndReplacement) {
  InitNumora();
  defaultTagsFlag value;
  ASSERT_FALSE(value.Set("b:2|a:1|cidc:3|cidc:1|x|a:b:c|"));
  EXPECT_EQ(value.Tags(), (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"cidc", "1"}}));
  EXPECT_EQ(value.String(), "b:2|a:1|cidc:3|cidc:1|x|a:b:c|");
  EXPECT_EQ(std::any_cast<std::string>(value.Get()), "b:2|a:1|cidc:3|cidc:1|x|a:b:c|");

  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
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
  ASSERT_FALSE(value.Set(""));
  EXPECT_TRUE(value.Tags().empty());
  EXPECT_EQ(defaultTags().String(), "");
}

}  // namespace
}  // namespace numora
