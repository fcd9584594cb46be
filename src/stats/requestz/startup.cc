// Static initialisation of request traces: the debug flag, the environment
// switches, the span index and family tables, the display zone and the short
// host name.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/flag/flag.h"
#include "base/help/help.h"
#include "base/help/lazy_template.h"
#include "base/hooks/process_exit.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/env.h"
#include "stats/requestz/internal.h"
#include "webutil/safehtml/template.h"

namespace requestz {
namespace internal {
void DeclareTraceFlag();
void MakeFamilyTables();
help::TemplateAccessor& DistTemplate();
help::TemplateAccessor& PageTemplate();
help::TemplateAccessor& TitleTemplate();
}  // namespace internal

namespace {

// An unset variable and one set to the empty string both count as off; any other value, even "0",
// counts as on.
bool nonEmptyEnv(const char* name) { return !core::Getenv(name).empty(); }

// Filled by InitRequestz and changed later only by the two setters below. The fields are plain and
// have no lock, so a write must not overlap a read on another thread.
struct startState {
  bool isTest = false;
  bool redact = false;
  Zone zone;
  std::string host;
};
// Created on first use and never freed, so the references that DisplayZone and Host return stay
// valid until the process ends.
startState& state() {
  static auto* s = new startState;
  return *s;
}

}  // namespace

bool IsTest() { return state().isTest; }
bool RedactSensitiveData() { return state().redact; }
const Zone& DisplayZone() { return state().zone; }
const std::string& Host() { return state().host; }
void setRedactSensitiveData(bool on) { state().redact = on; }
// Assigns in place: a reference obtained earlier from DisplayZone sees the new zone.
void setDisplayZone(Zone z) { state().zone = std::move(z); }

core::Replaceable<core::Result<std::string>()>& HostnameOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>([]() -> core::Result<std::string> {
    // Zero-filled, with the last byte withheld from gethostname, so the name is terminated even if
    // the call fills the space it is given.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return core::New(std::strerror(errno));
    return std::string(buf);
  });
  return *op;
}

core::Replaceable<core::Result<Zone>()>& LoadLocalZoneOp() {
  // The local zone is the C library's; nothing is read until a time is shown.
  static auto* op =
      new core::Replaceable<core::Result<Zone>()>([]() -> core::Result<Zone> { return Zone{"Local", true, 0}; });
  return *op;
}

std::string ShortHost(std::string_view name) {
  size_t dot = name.find('.');
  // "a.b.c" gives "a"; ".local" has its dot at 0 and stays whole, since cutting there would leave
  // an empty name.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

Zone LoadDisplayZone() {
  core::Result<Zone> z = LoadLocalZoneOp()();
  if (z.ok()) return *z;
  std::string msg =
      core::Sprintf("requestz: Failed loading 'Local' timezone, falling back on fixed zone: %v", z.error());
  std::fprintf(stderr, "%s\n", msg.c_str());
  // -28800 seconds is 8 hours west of UTC.
  return Zone{"UTC-8", false, -28800};
}

void InitRequestz() {
  PRENDIX_COMPONENT_INIT("stats/requestz") {
    flag::InitFlag();
    logging::InitLog();
    help::InitHelp();
    safehtml::InitSafehtml();
    // The template holders; a normal run never parses them.
    internal::DistTemplate();
    internal::PageTemplate();
    internal::TitleTemplate();
    state().redact = nonEmptyEnv("PELLAR_TASK_HANDLE");
    internal::DeclareTraceFlag();
    state().isTest = nonEmptyEnv("TEST_SRCDIR");
    internal::MakeFamilyTables();
    // The zone and host loaders run here and their results are stored, so a test must replace them
    // before this point.
    state().zone = LoadDisplayZone();
    core::Result<std::string> host = HostnameOp()();
    // Unlike a zone failure, which has a fallback, this ends start-up, so the dereference below
    // only sees a good result.
    if (!host.ok()) hooks::Panic(host.error().Message());
    state().host = ShortHost(*host);
  };
}

}  // namespace requestz
