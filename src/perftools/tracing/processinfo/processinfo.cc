// Building the process description and its build description.
#include "perftools/tracing/processinfo/processinfo.h"

#include <unistd.h>

#include <cstdlib>

#include "base/build/build_info.h"
#include "base/flag/number_parse.h"
#include "base/log/settings.h"
#include "core/component.h"
#include "core/env.h"
#include "core/format.h"
#include "net/util/localip/localip.h"
#include "pellar/taskenv/taskenv.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/tracing_schemas.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "production/machine_locality/hostname/hostnameinit.h"

namespace processinfo {
namespace {

using devtools::api::buildinfo::BuildInfo;
using perftools::tracing::ProcessInfo;

constexpr int64_t kSecond = 1'000'000'000;

// When the component was initialised, during static initialisation.
unixtime::Nano startTime;

// A base-10 signed 64-bit number; 0 when the text is not one.
int64_t decimalOrZero(std::string_view s) {
  // A real 0 and unparsable text give the same result, so readers of the record cannot tell them
  // apart.
  const flag::Parsed<int64_t> n = flag::ParseDecimalInt(s, 64);
  return n.error ? 0 : n.value;
}

// The match is on the exact text; an empty or different value leaves the status unspecified.
BuildInfo::BuildClientStatus clientStatus(std::string_view mint) {
  if (mint == "0") return BuildInfo::MODIFIED;
  if (mint == "1") return BuildInfo::MINT;
  return BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED;
}

int64_t snapshot(std::string_view text) {
  return text == "unknown" ? 0 : decimalOrZero(text);
}

void addAddresses(ProcessInfo& info) {
  // Each address is added in byte form, and those with an IPv4 form are added again as a number.
  // The numeric list can therefore be shorter, and its indexes need not match those of the byte
  // list.
  for (const localip::IP& ip : localip::LocalIPs()) {
    info.add_ip46_address(ip.bytes());
    if (ip.To4()) {
      if (core::Result<uint32_t> n = ipaddress::ToUint32(ip); n.ok()) info.add_ip_address(*n);
    }
  }
}

// The cluster task's description; warnings get the handle's parse error.
void addPellarData(ProcessInfo& info, const std::string& handle, std::vector<std::string>& warnings) {
  // Taking the mutable message makes it present in the record, even when the handle turns out not
  // to parse.
  ProcessInfo::PellarData& data = *info.mutable_pellardata();
  data.set_pellar_cell(core::Getenv("PELLAR_CELL"));
  data.set_wolvey_cell(core::Getenv("LOCKSERVICE_LOCALITY"));
  // An unset or unknown class name leaves the field unset and adds no warning.
  if (core::Result<pellar::AppClass::Type> cls = toAppClassEnum(core::Getenv("PELLAR_APPCLASS")); cls.ok()) {
    data.set_app_class(*cls);
  }
  if (auto p = pellarletlib::JobPriorityWhenScheduled(); !p.error) data.set_job_priority_when_scheduled(p.value);
  if (auto p = pellarletlib::AllocPriorityWhenScheduled(); !p.error) data.set_alloc_priority_when_scheduled(p.value);
  const pellarletlib::TaskHandleResult parsed = pellarletlib::ParseTaskHandle(handle);
  // Cell, class, priorities and job UID do not depend on this parse and are filled in either way.
  // On failure the user, accounting user, job name, task fields and the handle itself stay unset,
  // and the warning is the sign of it.
  if (parsed.error) {
    warnings.push_back(parsed.error.Message());
  } else {
    data.set_pellaruser(parsed.info.User);
    data.set_accounting_user(core::Getenv("PELLAR_ACCOUNTING_USER"));
    data.set_jobname(parsed.info.Job);
    data.set_taskid(static_cast<int32_t>(parsed.info.Task));
    data.set_task_handle(handle);
    data.set_taskuid(parsed.info.UID);
  }
  if (auto uid = pellarletlib::JobUID(); !uid.error) data.set_jobuid(uid.value);
}

}  // namespace

// Arguments are not quoted: {"a b", "c"} and {"a", "b c"} both give "a b c", so the text cannot be
// split back reliably.
std::string commandLine() {
  const std::vector<std::string> args = logging::CommandLineArgs();
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

core::Replaceable<std::string()>& HostnameOp() {
  static auto* op = new core::Replaceable<std::string()>(hostnameinit::Hostname);
  return *op;
}

std::string normalizedHostname() {
  // The domain and port go first, so that the IP-version suffix is looked for on the bare first
  // label.
  return hostnameinit::StripIPVersionSuffix(hostnameinit::StripDomainAndPort(HostnameOp()()));
}

core::Result<pellar::AppClass::Type> toAppClassEnum(std::string_view name) {
  // The lookup goes through the enum's descriptor, needs an exact, case-sensitive name and gives
  // null for an unknown one.
  const google::protobuf::EnumValueDescriptor* value =
      pellar::AppClass::Type_descriptor()->FindValueByName(std::string(name));
  if (value == nullptr) return core::Errorf("invalid AppClass.Type: %s", name);
  return static_cast<pellar::AppClass::Type>(value->number());
}

// The stamp, time and identifier come in as arguments, so the result depends on nothing else in
// the process.
BuildInfo newBuildInfo(const build::BuildValues& values, core::Time build_time,
                       const core::Result<std::vector<uint8_t>>& linker_build_id) {
  BuildInfo b;
  b.set_build_target(values.build_target);
  b.set_build_timestamp(std::chrono::duration_cast<std::chrono::seconds>(build_time.time_since_epoch()).count());
  b.set_build_changelist(decimalOrZero(values.build_changelist));
  b.set_build_dir(values.build_directory);
  b.set_build_depot_path(values.build_depot_path);
  b.set_build_client(values.build_client);
  b.set_build_client_status(clientStatus(values.build_client_mint_status));
  b.set_lomvar_snapshot(snapshot(values.lomvar_snapshot));
  b.set_build_id(values.build_id);
  std::string hex;
  if (linker_build_id.ok()) {
    // Two digits per byte keep leading zeros: the bytes 0x0a and 0xff become "0aff", not "aff".
    for (uint8_t byte : *linker_build_id) hex += core::Sprintf("%02x", byte);
  }
  b.set_linker_build_id(hex);
  b.set_build_label(values.build_embed_label);
  b.set_baseline_changelist(decimalOrZero(values.build_baseline_changelist));
  return b;
}

Description New() {
  Description d;
  ProcessInfo& info = d.info;
  // This call ends the process when velmor::Init has not begun, which is why New has the same
  // precondition.
  info.set_process_id(globalpid::Get());
  const int64_t ns = startTime.Nanoseconds();
  // Whole seconds and the remainder are converted separately: 1,700,000,000,250,000,000 ns becomes
  // 1700000000 + 0.25. Each part converts exactly, whereas a present-day nanosecond count is
  // beyond the integers a double holds exactly.
  info.set_process_start_time(static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9);
  info.set_hostname(normalizedHostname());
  info.set_user(core::Getenv("USER"));
  info.set_prod_uid(geteuid());
  info.set_programming_language("c++");
  *info.mutable_build_info() = newBuildInfo(build::Values(), build::Time(), build::LinkerBuildID());
  const std::vector<std::string> args = logging::CommandLineArgs();
  info.set_command_line(commandLine());
  // Calling front on an empty list would be undefined, hence the empty name in that case.
  info.set_executable_name(args.empty() ? "" : args.front());
  addAddresses(info);
  const std::string handle = core::Getenv("PELLAR_TASK_HANDLE");
  // A non-empty handle is what marks the process as a cluster task; without one the task section
  // is left out entirely and no warning can arise.
  if (!handle.empty()) addPellarData(info, handle, d.warnings);
  return d;
}

void InitProcessinfo() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/processinfo") {
    perftools::tracing::InitTracingSchemas();
    unixtime::InitUnixtime();
    globalpid::InitGlobalpid();
    hostnameinit::InitHostnameInit();
    const core::Result<unixtime::Nano> now = unixtime::ToNano(core::Now());
    // If the current time cannot be converted, the start time falls back to a default Nano and
    // initialisation still completes; New later reads whichever value was stored here.
    startTime = now.ok() ? *now : unixtime::Nano();
  };
}

}  // namespace processinfo
