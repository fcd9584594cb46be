// The identity and system host names with their caches, and name cleaning.
#include "production/machine_locality/hostname/hostnameinit.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>

#include "base/velmor/init.h"
#include "core/ascii.h"
#include "core/component.h"
#include "core/env.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"
#include "core/utf8.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "logs/proto/security/prodid/core/machine_identity_schema.h"
#include "production/machine_locality/prodhostname/prodhostname.h"

namespace hostnameinit {
namespace {

using google::protobuf::internal::WireFormatLite;

// Learns the host name from the machine identity file or the operating system, and strips domains,
// ports and IP-version suffixes from names. Each source has a slot in one process-wide object,
// guarded by cacheLock; an empty slot means not known, so the source is asked again. Hostname
// prefers the identity name and falls back to the system name. The file path and the system call
// are replaceable operations, and ResetCache empties both slots so that changed sources are seen.
struct Caches {
  std::mutex cacheLock;
  std::string identity;  // empty: not known yet
  std::string system;
};

Caches& TheCaches() {
  static auto* caches = new Caches;
  return *caches;
}

// `fqdn` of the binary machine identity record (empty when unset). A record
// that does not decode, or whose owner lacks a required field, is an error.
// The partial parse and the explicit check keep the library from logging the
// missing field itself: this reader logs nothing.
core::Result<std::string> IdentityFqdn(const std::string& bytes) {
  security_prodid::VelmorMachineIdentityProto identity;
  if (!identity.ParsePartialFromString(bytes)) return core::New("proto: cannot parse invalid wire-format data");
  if (!identity.IsInitialized()) {
    return core::Errorf("proto: required field %s not set", identity.InitializationErrorString());
  }
  // For an unset field this yields an empty string, so the result is a success with an empty name.
  return std::move(*identity.mutable_fqdn());
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

core::Replaceable<std::string()>& IdentityPath() {
  static auto* op =
      new core::Replaceable<std::string()>([] { return "/etc/velmormachineidentity/live/machine_identity.pb"; });
  return *op;
}

core::Replaceable<core::Result<std::string>()>& OSHostname() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>([]() -> core::Result<std::string> {
    // The buffer is zeroed and one byte longer than the length passed on, so the text is
    // terminated even if gethostname fills all of that length.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return core::PathError("gethostname", "", errno);
    return std::string(buf);
  });
  return *op;
}

core::Result<std::string> DRELKHostname() {
  Caches& c = TheCaches();
  {
    std::lock_guard lock(c.cacheLock);
    if (!c.identity.empty()) return c.identity;
  }
  // Read outside the lock: two first callers may both read; the last store wins.
  core::Result<std::string> name = [] () -> core::Result<std::string> {
    core::Result<std::string> bytes = core::ReadFile(IdentityPath()());
    if (!bytes.ok()) return bytes.error();
    return IdentityFqdn(*bytes);
  }();
  std::lock_guard lock(c.cacheLock);
  // A failure and a record without fqdn both store an empty string, so the next call reads the
  // file again.
  c.identity = name.ok() ? *name : std::string();
  return name;
}

std::string SystemHostname() {
  Caches& c = TheCaches();
  {
    std::lock_guard lock(c.cacheLock);
    if (!c.system.empty()) return c.system;
  }
  // Tested after the slot, so a system name learned earlier is still returned.
  if (core::Getenv("PELLAR_UTS_NS_ENABLED") == "true") return "";
  core::Result<std::string> name = OSHostname()();
  if (!name.ok()) return "";
  std::lock_guard lock(c.cacheLock);
  c.system = *name;
  return *name;
}

std::string Hostname() {
  core::Result<std::string> identity = DRELKHostname();
  // An empty identity name counts as none here, whereas compute in hostname.cc accepts it.
  if (identity.ok() && !identity->empty()) return *identity;
  return SystemHostname();
}

void ResetCache() {
  Caches& c = TheCaches();
  std::lock_guard lock(c.cacheLock);
  c.identity.clear();
  c.system.clear();
}

std::string StripDomainAndPort(std::string_view name) {
  size_t at = 0;
  while (at < name.size()) {
    // Decoded as runes, because a byte such as 0xA0 can also be part of another character, and the
    // cut must not fall inside one.
    const auto [r, width] = core::DecodeRune(name.substr(at));
    if (r == '.' || r == ':' || IsUnicodeSpace(r)) break;
    at += width;
  }
  return std::string(name.substr(0, at));
}

std::string StripIPVersionSuffix(std::string_view name) {
  core::Result<std::string> prod = prodhostname::NewProdHostname(name).WithoutIPVersion();
  if (prod.ok()) return *prod;
  std::string lower = core::AsciiLower(name);
  size_t label_end = lower.find('.');
  if (label_end == std::string::npos) {
    label_end = lower.size();
  } else {
    // Without a colon find gives npos, the largest value, and the dot's position stands.
    label_end = std::min(label_end, lower.find(':'));
  }
  // Keeps the subtraction below from wrapping around on a short label.
  if (label_end < 3) return lower;
  // For "Foo-V4.bar" the dot is at 6, the tail at offset 3 is "-v4", and "foo.bar" remains.
  const std::string_view tail = std::string_view(lower).substr(label_end - 3, 3);
  if (tail == "-v4" || tail == "-v6") lower.erase(label_end - 3, 3);
  return lower;
}

void InitHostnameInit() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/hostnameinit") {
    velmor::InitVelmor();
    prodhostname::InitProdHostname();
    security_prodid::InitMachineIdentitySchema();
    velmor::RegisterInit(ResetCache);
  };
}

}  // namespace hostnameinit
