// Boolean environment variables: the accepted spellings, the default for an
// unset or empty variable, and the failure text for anything else.
#include "base/envbool/envbool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace envbool {
namespace {

// Each case sets its own variable; the test process owns its environment.
constexpr const char* kName = "ENVBOOL_TEST_VALUE";

TEST(EnvBoolTest, AcceptedSpellingsAndDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    bool def;
    bool want;
  };
  const Case cases[] = {
      {"1", false, true},     {"t", false, true},     {"T", false, true},     {"TRUE", false, true},
      {"true", false, true},  {"True", false, true},  {"0", true, false},     {"f", true, false},
      {"F", true, false},     {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {nullptr, false, false}, {nullptr, true, true}, {"", false, false},     {"", true, true},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    EXPECT_EQ(envBool(kName, c.def), c.want) << (c.value ? c.value : "(unset)") << " default " << c.def;
  }
  unsetenv(kName);
}

void ReadSet(const char* value, const char* reader) {
  setenv(kName, value, 1);
  envBool(kName, true, reader);
}

// Anything else, also a spelling that differs only in case or spacing, ends
// the process with the reader, the name and the quoted value in the text.
TEST(EnvBoolDeathTest, OtherValuesEndTheProcess) {
  struct Case {
    const char* value;
    const char* reader;
    const char* want;
  };
  const Case cases[] = {
      {"yes", "trace",
       "^panic: trace: error parsing ENVBOOL_TEST_VALUE=\"yes\": strconv.ParseBool: parsing \"yes\": invalid "
       "syntax\n"},
      {"tRUE", "log", "^panic: log: error parsing ENVBOOL_TEST_VALUE=\"tRUE\": strconv.ParseBool: parsing "},
      {" 1", "trace", "^panic: trace: error parsing ENVBOOL_TEST_VALUE=\" 1\": "},
      {"a\"b", "trace", "^panic: trace: error parsing ENVBOOL_TEST_VALUE=\"a\\\\\"b\": "},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(ReadSet(c.value, c.reader), testing::ExitedWithCode(2), c.want) << c.value;
  }
}

}  // namespace
}  // namespace envbool
