// The main of a test group (prendix_test with PRENDIX_TEST_GROUPS, see
// cmake/PrendixTests.cmake): one executable holds the tests of several components,
// and each component's CTest test runs it with
// --prendix_test_files=<source>,<source>... to run only the tests defined in
// those files (paths relative to the tree's root). Other gtest flags apply as
// usual and narrow the run further. Without the flag every test runs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFilesFlag = "--prendix_test_files=";

// True when `file` (as the test macros recorded it) is one of `sources`,
// which are relative to the tree's root.
bool InSources(std::string_view file, const std::set<std::string>& sources) {
  for (const std::string& source : sources) {
    if (file == source) return true;
    if (file.size() > source.size() && file.ends_with(source) && file[file.size() - source.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::set<std::string> sources;
  bool member = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kFilesFlag)) {
      argv[kept++] = argv[i];
      continue;
    }
    member = true;
    std::string_view list = arg.substr(kFilesFlag.size());
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      if (!item.empty()) sources.emplace(item);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (member) {
    // Every test of another file is excluded by name, after the filter given.
    std::string excluded;
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        if (InSources(info.file(), sources)) continue;
        excluded += ':';
        excluded += suite.name();
        excluded += '.';
        excluded += info.name();
      }
    }
    if (!excluded.empty()) {
      std::string filter = GTEST_FLAG_GET(filter);
      // The first excluded name follows a '-' unless the filter has one.
      excluded[0] = filter.find('-') == std::string::npos ? '-' : ':';
      GTEST_FLAG_SET(filter, filter + excluded);
    }
  }
  return RUN_ALL_TESTS();
}
