// The generic libraries: their codes, short names and source locations.
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/proto2/protoguard/protoguard.h"

namespace protoguard {
namespace {

constexpr std::array<std::string_view, kLibraryCodes + 1> kLibraryNames = {
    "unknown",      // 0: none
    "reflect",      // 1: the schema library's reflection
    "print",        // 2: formatted printing
    "objstream",    // 3: binary object-stream encoding
    "json",         // 4: JSON encoding
    "template",     // 5: text and HTML templates
    "testing",      // 6: the test framework
    "pipeline",     // 7: a data-pipeline library
    "search",       // 8: a full-text search library
    "canonjson",    // 9: canonical JSON
    "cloudclient",  // 10: the cloud provider's client libraries
    "compare",      // 11: value comparison
    "deepcopy",     // 12: deep copies
    "yamlviajson",  // 13: YAML converted through JSON
    "oldjson",      // 14: an older JSON encoder
    "fastjson",     // 15: a fast JSON encoder
    "pretty",       // 16: pretty-printing
    "structmerge",  // 17: structure merging
    "msgdiff",      // 18: message differences
    "debugprint",   // 19: a debugging pretty-printer
    "oldprotoapi",  // 20: the schema library's older message API
    "altreflect",   // 21: an alternative reflection library
    "structwalk",   // 22: structure walking
    "sqlrows",      // 23: SQL row mapping
    "structutil",   // 24: structure utilities
    "yaml",         // 25: YAML
    "safehtml",     // 26: the safe-HTML library
    "log",          // 27: the process log
    "protodiff",    // 28: the schema library's message differences
};

// Source locations of the libraries this program is built with, tested in
// order (the first match wins, so a narrower location comes before a wider
// one of another library). Codes of libraries the program does not have
// name no location.
struct Location {
  std::string_view prefix;
  int code;
};
constexpr Location kLocations[] = {
    {"google/protobuf/generated_message_reflection", 1},
    {"google/protobuf/reflection", 1},
    {"core/format", 2},
    {"google/protobuf/text_format", 2},
    {"google/protobuf/util/json", 4},
    {"nlohmann/", 4},
    {"webutil/safehtml/template", 5},
    {"gtest/", 6},
    {"gmock/", 6},
    {"google/protobuf/util/field_comparator", 11},
    {"webutil/safehtml/", 26},
    {"base/log/", 27},
    {"google/protobuf/util/message_differencer", 28},
};

struct FileCache {
  std::mutex mu;
  std::unordered_map<std::string, int> code;
};

FileCache& fileCache() {
  static auto* cache = new FileCache;
  return *cache;
}

}  // namespace

std::string_view LibraryName(int code) {
  if (code < 1 || code > kLibraryCodes) return kLibraryNames[0];
  return kLibraryNames[static_cast<size_t>(code)];
}

int packageForFile(std::string_view file) {
  FileCache& cache = fileCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.code.find(std::string(file)); it != cache.code.end()) return it->second;
  }
  for (const Location& l : kLocations) {
    if (!file.starts_with(l.prefix)) continue;
    std::lock_guard lock(cache.mu);
    cache.code.emplace(std::string(file), l.code);
    return l.code;
  }
  return 0;
}

bool FileCachedForTest(std::string_view file) {
  FileCache& cache = fileCache();
  std::lock_guard lock(cache.mu);
  return cache.code.contains(std::string(file));
}

}  // namespace protoguard
