// Global verbosity, vmodule patterns and the per-call-site level cache.
#include "base/log/verbosity.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/log/split.h"
#include "base/flag/number_parse.h"
#include "core/format.h"
#include "core/result.h"
#include "core/shared_value.h"

namespace logging {
namespace {

// Decides whether a verbose log call is enabled. With no module patterns the global level alone
// answers; otherwise SiteLevel looks the call site up in a cache and, on a miss, runs the patterns
// over the file's path. The setters parse first, then change the settings and install an empty
// cache under one mutex, which also covers the filling of the cache.
constexpr std::string_view kModuleSyntaxError = "syntax error: expect comma-separated list of filename=N";
constexpr int kLevelBits = 32;
constexpr std::string_view kFullPathPrefix = "velmor3/";
constexpr std::string_view kSourceExtensions[] = {".cc", ".h"};
// This file's path below the source root; the rest of __FILE__ is the root.
constexpr std::string_view kThisFileBelowRoot = "base/log/verbosity.cc";

struct ModulePat {
  std::string pattern;
  bool literal = false;  // none of \ * ? [ ]
  bool full = false;     // contains "/"
  Level level = 0;
};

// Call site -> effective level. Keyed by the location's file-name pointer and
// line, which identify one logging call.
struct SiteKey {
  // Compared by address, not by text; the same name at two addresses merely makes two entries.
  const char* file;
  uint32_t line;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  size_t operator()(const SiteKey& k) const {
    return std::hash<const void*>()(k.file) * 31 + k.line;
  }
};
struct LevelCache {
  std::shared_mutex mu;
  std::unordered_map<SiteKey, Level, SiteKeyHash> levels;
};

struct VerboseFlags {
  // Replaced as a whole rather than cleared: a reader still using the old cache keeps it alive
  // through its shared_ptr.
  core::SharedValue<LevelCache> cache{std::make_shared<LevelCache>()};
  std::mutex mu;  // guards `module` and the filling of the cache
  std::atomic<Level> v{0};
  std::vector<ModulePat> module;
  std::atomic<int32_t> module_length{0};
};

VerboseFlags& Flags() {
  static VerboseFlags* flags = new VerboseFlags();
  return *flags;
}

// Derives the root from this file's own compiled path: "/w/base/log/verbosity.cc" gives "/w/". The
// view points into a string literal and so stays valid. An empty result means that no root gets
// stripped.
std::string_view SourceRoot() {
  constexpr std::string_view self = __FILE__;
  if (self.size() >= kThisFileBelowRoot.size() && self.ends_with(kThisFileBelowRoot)) {
    return self.substr(0, self.size() - kThisFileBelowRoot.size());
  }
  return {};
}

// The caller must hold flags.mu, as the pattern list is read here. The first matching pattern
// decides, even if its level is below v; v counts only when none matches.
Level ComputeLevel(VerboseFlags& flags, std::string_view file) {
  const std::string full = ModuleFullPath(file);
  // A view into `full`, which must outlive it; "velmor3/base/log/verbosity" gives "verbosity".
  const std::string_view base = std::string_view(full).substr(full.rfind('/') + 1);
  for (const ModulePat& pat : flags.module) {
    const std::string_view subject = pat.full ? std::string_view(full) : base;
    if (pat.literal ? pat.pattern == subject : GlobMatch(pat.pattern, subject)) return pat.level;
  }
  return flags.v.load();
}

Level SiteLevel(VerboseFlags& flags, const std::source_location& where) {
  const SiteKey key{where.file_name(), where.line()};
  {
    std::shared_ptr<LevelCache> cache = flags.cache.load();
    std::shared_lock lock(cache->mu);
    auto it = cache->levels.find(key);
    if (it != cache->levels.end()) return it->second;
  }
  // Held from computing the level to storing it. Without it a setter could run in between, and a
  // level from the old settings would land in the new cache and stay there.
  std::lock_guard lock(flags.mu);
  const Level level = ComputeLevel(flags, where.file_name());
  // Loaded again because a setter may have replaced the cache since the look-up above.
  std::shared_ptr<LevelCache> cache = flags.cache.load();
  std::unique_lock cache_lock(cache->mu);
  cache->levels[key] = level;
  return level;
}

core::Result<ModulePat> ParseModulePiece(std::string_view piece) {
  const size_t eq = piece.find('=');
  // Rejects a missing "=", an empty pattern, an empty level and a second "=", as in "a", "=1",
  // "a=" and "a=1=2".
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size() ||
      piece.find('=', eq + 1) != std::string_view::npos) {
    return core::New(std::string(kModuleSyntaxError));
  }
  const auto level = flag::ParseDecimalInt(piece.substr(eq + 1), kLevelBits);
  if (level.error) return core::New(std::string(kModuleSyntaxError));
  ModulePat pat;
  pat.pattern = std::string(piece.substr(0, eq));
  pat.literal = pat.pattern.find_first_of("\\*?[]") == std::string::npos;
  pat.full = pat.pattern.find('/') != std::string::npos;
  pat.level = static_cast<Level>(level.value);
  return pat;
}

}  // namespace

bool VerbosityEnabled(const std::source_location& where, Level level) {
  VerboseFlags& flags = Flags();
  if (flags.module_length.load(std::memory_order_relaxed) == 0) {
    return flags.v.load(std::memory_order_relaxed) >= level;
  }
  return SiteLevel(flags, where) >= level;
}

bool VerbosityEnabledAtUnknownSite(Level level) {
  VerboseFlags& flags = Flags();
  // Without a location no pattern can be tried, so the answer is false as soon as one is set.
  return flags.module_length.load(std::memory_order_relaxed) == 0 && flags.v.load(std::memory_order_relaxed) >= level;
}

core::Error SetVerbosity(std::string_view text) {
  const auto level = flag::ParseDecimalInt(text, kLevelBits);
  if (level.error) return level.error;
  VerboseFlags& flags = Flags();
  std::lock_guard lock(flags.mu);
  // Sites that matched no pattern have the old v cached. A thread that misses in the new cache
  // waits for the mutex and so computes with the new v.
  flags.cache.store(std::make_shared<LevelCache>());
  flags.v.store(static_cast<Level>(level.value));
  return {};
}

Level Verbosity() { return Flags().v.load(); }

std::string VerbosityText() { return core::Sprintf("%d", Verbosity()); }

core::Error SetModulePatterns(std::string_view text) {
  std::vector<ModulePat> patterns;
  for (std::string_view piece : SplitNonEmpty(text, ',')) {
    auto pat = ParseModulePiece(piece);
    if (!pat.ok()) return pat.error();
    patterns.push_back(std::move(*pat));
  }
  VerboseFlags& flags = Flags();
  std::lock_guard lock(flags.mu);
  flags.module = std::move(patterns);
  // Lets VerbosityEnabled see without a lock whether there are patterns at all.
  flags.module_length.store(static_cast<int32_t>(flags.module.size()));
  flags.cache.store(std::make_shared<LevelCache>());
  return {};
}

std::string ModulePatternsText() {
  VerboseFlags& flags = Flags();
  std::lock_guard lock(flags.mu);
  std::string out;
  for (const ModulePat& pat : flags.module) {
    if (!out.empty()) out.push_back(',');
    out += core::Sprintf("%s=%d", pat.pattern, pat.level);
  }
  return out;
}

// Matches greedily and remembers only the last "*". For "a*bc" on "abbc" the star first takes
// nothing, "b" matches, then "c" meets the second "b"; the star then takes one byte and "bc"
// matches the rest.
bool GlobMatch(std::string_view pattern, std::string_view subject) {
  size_t p = 0, s = 0;
  size_t star = std::string_view::npos, star_subject = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_subject = s;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // The star takes one byte more on each retry, so the loop ends.
      s = ++star_subject;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after trailing stars means failure: "abc*" on "ab" stops at "c".
  return p == pattern.size();
}

std::string ModuleFullPath(std::string_view file) {
  const std::string_view root = SourceRoot();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  while (file.starts_with('/')) file.remove_prefix(1);
  for (std::string_view ext : kSourceExtensions) {
    if (file.ends_with(ext)) {
      file.remove_suffix(ext.size());
      // At most one extension is removed, so "x.h.cc" becomes "x.h".
      break;
    }
  }
  std::string out(kFullPathPrefix);
  out.append(file);
  return out;
}

}  // namespace logging
