// Outputs for writer tests: one that keeps everything and can be told to fail
// or to accept short, and one that only counts (for gigabyte records).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/recordio/recordio.h"

namespace recordio::testing {

struct StringOutput : Output {
  std::string data;
  std::vector<size_t> writes;  // size offered by each call
  int fail_next = 0;           // this many calls fail...
  size_t fail_accepts = 0;     // ...after accepting this many bytes
  size_t accept_limit = SIZE_MAX;

  WriteOutcome Write(std::string_view bytes) override {
    writes.push_back(bytes.size());
    if (fail_next > 0) {
      --fail_next;
      const size_t n = std::min(bytes.size(), fail_accepts);
      data.append(bytes.substr(0, n));
      return {n, core::New("disk full")};
    }
    const size_t n = std::min(bytes.size(), accept_limit);
    data.append(bytes.substr(0, n));
    return {n, {}};
  }
};

struct CountingOutput : Output {
  std::string head;  // the first 12 bytes
  size_t total = 0;

  WriteOutcome Write(std::string_view bytes) override {
    if (head.size() < 12) head.append(bytes.substr(0, 12 - head.size()));
    total += bytes.size();
    return {bytes.size(), {}};
  }
};

}  // namespace recordio::testing
