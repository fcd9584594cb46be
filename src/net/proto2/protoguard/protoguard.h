// The reflective access guard for generated messages: whether generic code
// (printers, encoders, comparisons, templates) may reach the fields of a
// generated message type. It may when the type's component is on a fixed
// allowlist; otherwise the fields are hidden. A logging mode reports each
// hidden use with its caller and the generic library it came through, in the
// shape of an allowlist entry.
//
// Generated C++ messages expose no fields to generic code: every access goes
// through the message interface and its reflection, and the language has no
// hook in which a guard could sit. So nothing in this program asks the guard;
// its decision, hashing and reports are kept here for the components that
// would.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/replaceable.h"

namespace google::protobuf {
class Descriptor;
}

namespace protoguard {

// A 128-bit digest: FNV-1a over a path text, in big-endian byte order.
using Hash = std::array<uint8_t, 16>;
Hash Fnv1a128(std::string_view text);

// One allowed use: the package path of the component that defines the
// message types, the source file of the caller, and the library code
// through which the caller reads them.
struct AllowEntry {
  std::string_view package;
  std::string_view caller_file;
  int library;
};
std::span<const AllowEntry> Allowlist();

// True when `package` hashes into the set built from the allowlist.
bool allowedByProtoPkg(const Hash& package);

// Library codes 1 to 28, each naming a generic library; 0 is none.
constexpr int kLibraryCodes = 28;
// The short name of a library code; "unknown" for 0 and any value outside 1
// to 28.
std::string_view LibraryName(int code);

// The code of the first known library whose source location `file` starts
// with (source files named from the tree's root or an include directory,
// "base/log/log.cc", "google/protobuf/text_format.h"), else 0. Answers that
// name a library are cached per file; 0 is never cached.
int packageForFile(std::string_view file);
bool FileCachedForTest(std::string_view file);

// The package path of a generated type: the directory of its schema file
// ("perftools/tracing/proto" for "perftools/tracing/proto/tracerecord.proto").
std::string_view PackagePath(const google::protobuf::Descriptor& type);

// True when the generic libraries must not reach the fields of `type`. The
// answer is cached per type, except in the logging mode, which reports every
// hidden use.
bool unexportField(const google::protobuf::Descriptor& type);

// The logging mode's switch; off, and nothing in the program switches it on.
std::atomic<bool>& LogReflectUse();

// A frame of the calling stack.
struct Frame {
  std::string file;
  int line = 0;
};
// Up to `n` frames, innermost first, from the caller of unexportField
// outwards. By default: the stack's code addresses, with file and line from
// the debugging information where it allows, files named from the tree's
// root or an include directory.
core::Replaceable<std::vector<Frame>(int n)>& FrameSource();
// Where report lines go: standard error.
core::Replaceable<void(std::string_view text)>& ReportWriter();
// The package-path digest the guard uses (Fnv1a128).
core::Replaceable<Hash(std::string_view path)>& PackageHash();

// Builds the allowed package set from the allowlist.
void InitProtoguard();

}  // namespace protoguard
