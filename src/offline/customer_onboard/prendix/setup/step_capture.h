// For the in-process tests of the setup steps: runs one step with its
// standard output captured and the setup log redirected to a file of its own,
// and hands back what it left there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/temp_dir.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/external/base/log/log.h"

namespace prendix {

struct Captured {
  std::string out;                   // standard output, whole
  std::vector<std::string> records;  // the log's records without their prefixes
};

// Calls `step` and answers its result beside what it printed and logged.
template <typename Step>
auto Capture(Step step) -> std::pair<decltype(step()), Captured> {
  const core::TempDir dir("step-log");
  const std::string log = dir.File("prendix.log");
  auto closer = extlog::OutputToFile(log);
  EXPECT_TRUE(closer.ok());
  testing::internal::CaptureStdout();
  auto result = step();
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  if (closer.ok()) (*closer)();
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) c.records.push_back(e2e::LineText(line));
  return {std::move(result), std::move(c)};
}

// Whether `records` hold `want`; one that ends in "result=" (followed by the
// service's answer) is matched up to there.
inline bool HasRecord(const std::vector<std::string>& records, const std::string& want) {
  const bool prefix = want.ends_with("result=");
  return std::any_of(records.begin(), records.end(),
                     [&](const std::string& r) { return prefix ? r.starts_with(want) : r == want; });
}

}  // namespace prendix
