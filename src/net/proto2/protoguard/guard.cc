// The guard's answer per type, and the logging mode's reports.
#include <unistd.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/log/stack.h"
#include "base/log/write_all.h"
#include "base/sourceline/sourceline.h"
#include "core/format.h"
#include "net/proto2/protoguard/protoguard.h"

namespace protoguard {
namespace {

constexpr int kFirstWalk = 8;
constexpr int kLongestWalk = 256;
// The innermost frames searched for the guard's own frame.
constexpr size_t kGuardFrameSearch = 32;

struct TypeCache {
  std::mutex mu;
  std::unordered_map<const google::protobuf::Descriptor*, bool> hidden;
};

TypeCache& typeCache() {
  static auto* cache = new TypeCache;
  return *cache;
}

void storeAnswer(const google::protobuf::Descriptor& type, bool hidden) {
  TypeCache& cache = typeCache();
  std::lock_guard lock(cache.mu);
  cache.hidden[&type] = hidden;
}

// Hidden uses seen per (caller file, caller line, package path, library code).
struct ReportCounts {
  std::mutex mu;
  std::map<std::tuple<std::string, int, std::string, int>, int64_t> count;
};

ReportCounts& reportCounts() {
  static auto* counts = new ReportCounts;
  return *counts;
}

// A source file named as the library locations name it: from the source
// root of the tree (or of a library built from a tree with a "src"
// directory), or from an include directory.
std::string treePath(std::string_view file) {
  if (const size_t src = file.rfind("/src/"); src != std::string_view::npos) {
    return std::string(file.substr(src + 5));
  }
  for (std::string_view include : {"/usr/include/", "/usr/local/include/"}) {
    if (file.starts_with(include)) return std::string(file.substr(include.size()));
  }
  return std::string(file);
}

// The calling stack from the caller of unexportField outwards: the frames of
// this source, the replaceable slot and the guard itself are dropped.
std::vector<Frame> stackFrames(int n) {
  const std::vector<uintptr_t> pcs = logging::CallerPC(0);
  size_t start = 0;
  for (size_t i = 0; i < pcs.size() && i < kGuardFrameSearch; ++i) {
    if (logging::FunctionName(pcs[i]).starts_with("protoguard::unexportField")) {
      start = i + 1;
      break;
    }
  }
  std::vector<Frame> frames;
  for (size_t i = start; i < pcs.size() && frames.size() < static_cast<size_t>(n); ++i) {
    // A return address points after its call: look up the call itself.
    const sourceline::Line at = sourceline::Lookup(pcs[i] - 1);
    frames.push_back(Frame{treePath(at.file), at.line});
  }
  return frames;
}

// Finds the first frame outside the known libraries, doubling the walk from
// 8 frames up to 256; reports the use in the shape of an allowlist entry,
// at the 1st, 2nd, 4th, 8th ... use of the same key.
void reportHiddenUse(std::string_view package) {
  Frame caller;
  int code = 0;
  bool found = false;
  for (int n = kFirstWalk; n <= kLongestWalk && !found; n *= 2) {
    std::vector<Frame> frames = FrameSource()(n);
    code = 0;
    for (Frame& frame : frames) {
      if (const int library = packageForFile(frame.file); library != 0) {
        code = library;
        continue;
      }
      caller = std::move(frame);
      found = true;
      break;
    }
    if (frames.size() < static_cast<size_t>(n)) break;  // the whole stack was seen
  }
  if (!found) caller = Frame{};

  int64_t count = 0;
  {
    ReportCounts& counts = reportCounts();
    std::lock_guard lock(counts.mu);
    count = ++counts.count[{caller.file, caller.line, std::string(package), code}];
  }
  if ((count & (count - 1)) != 0) return;
  const std::string line = core::Sprintf("PROTO_DEBUG: {%q, %q, %s},", package,
                                         core::Sprintf("%s:%d", caller.file, caller.line), LibraryName(code));
  ReportWriter()("\n" + line + "\n");
}

}  // namespace

std::string_view PackagePath(const google::protobuf::Descriptor& type) {
  const std::string& file = type.file()->name();
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(file).substr(0, slash);
}

// Not inlined: the default frame source finds the caller below this frame.
[[gnu::noinline]] bool unexportField(const google::protobuf::Descriptor& type) {
  const bool logging_mode = LogReflectUse().load(std::memory_order_relaxed);
  if (!logging_mode) {
    TypeCache& cache = typeCache();
    std::lock_guard lock(cache.mu);
    if (auto it = cache.hidden.find(&type); it != cache.hidden.end()) return it->second;
  }
  const std::string_view package = PackagePath(type);
  if (allowedByProtoPkg(PackageHash()(package))) {
    storeAnswer(type, false);
    return false;
  }
  if (!logging_mode) {
    storeAnswer(type, true);
    return true;
  }
  reportHiddenUse(package);
  return true;
}

std::atomic<bool>& LogReflectUse() {
  static auto* on = new std::atomic<bool>(false);
  return *on;
}

core::Replaceable<std::vector<Frame>(int n)>& FrameSource() {
  static auto* op = new core::Replaceable<std::vector<Frame>(int n)>(stackFrames);
  return *op;
}

core::Replaceable<void(std::string_view text)>& ReportWriter() {
  static auto* op = new core::Replaceable<void(std::string_view text)>(
      [](std::string_view text) { (void)logging::WriteAll(STDERR_FILENO, text); });
  return *op;
}

core::Replaceable<Hash(std::string_view path)>& PackageHash() {
  static auto* op = new core::Replaceable<Hash(std::string_view path)>(Fnv1a128);
  return *op;
}

}  // namespace protoguard
