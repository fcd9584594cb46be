// The usage record of this process and its text forms.
#include <unistd.h>

#include <chrono>

#include "base/build/build_info.h"
#include "base/usagerecord/usage_record.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"

namespace usagerecord {
namespace {

// Collects facts about the running process into a record and renders it as text. Entry gathers
// host, user, build and environment values once; Message formats whatever record it is given, and
// SyslogLine puts the priority and routing tag in front of that text. Formatting reads no process
// state, so a record can be built on one thread and rendered on another.
constexpr std::string_view kLanguage = "c++";
constexpr std::string_view kOs = "LINUX_OS";
constexpr std::string_view kToolType = "cmdline";
// The name of this writer in the "logger" field.
constexpr std::string_view kLoggerName = "velmor-initsyslog";
// Facility 4 (authorisation), severity 6 (informational).
constexpr int kSyslogPriority = 4 * 8 + 6;
// Routes the line to the usage-log collection.
constexpr std::string_view kRoutingTag = "log_type=tool_usage";
// Large enough for any host name the system reports.
constexpr size_t kHostNameMax = 256;

// Gives an empty name when the system call fails, and the record is still sent.
std::string HostName() {
  // One byte more than gethostname may fill, zeroed beforehand, so the name ends in a null byte
  // even when it takes up the whole limit.
  char name[kHostNameMax + 1] = {};
  if (gethostname(name, kHostNameMax) != 0) return "";
  return name;
}

}  // namespace

// Username and MetaData stay empty here, so Message leaves both out for a record built by this
// function.
Log Entry(std::vector<std::string> argv) {
  Log record;
  record.HostName = HostName();
  record.Language = kLanguage;
  record.Argv = std::move(argv);
  // Whole seconds since the epoch; the fraction is cut off.
  record.LogTimestamp =
      std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count();
  record.Uid = static_cast<int32_t>(getuid());
  record.LogPath = build::Values().build_target;
  record.BuildTimestamp = build::TimeSeconds();
  record.Version = core::Sprintf("%d", build::CL());
  record.Os = kOs;
  record.ToolType = kToolType;
  record.TermProgram = core::Getenv("TERM_PROGRAM");
  return record;
}

// Fields are written in a fixed order. Strings are quoted and escaped, while os is written bare,
// as text form does for an enum value.
std::string Message(const Log& record, bool with_arguments) {
  std::string text = core::Sprintf(
      "host_name: %q language: %q log_timestamp: %d uid: %d log_path: %q build_timestamp: %d version: %q",
      record.HostName, record.Language, record.LogTimestamp, record.Uid, record.LogPath, record.BuildTimestamp,
      record.Version);
  text += " logger: " + core::Quote(kLoggerName);
  core::AppendF(text, " os: %s tool_type: %q", record.Os, record.ToolType);
  // Optional fields are left out when empty instead of being written as empty strings.
  if (!record.Username.empty()) core::AppendF(text, " username: %q", record.Username);
  if (!record.TermProgram.empty()) core::AppendF(text, " term_program: %q", record.TermProgram);
  if (with_arguments) {
    text += ' ';
    for (size_t i = 0; i < record.Argv.size(); ++i) {
      if (i > 0) text += ' ';
      core::AppendF(text, "argv: %q", record.Argv[i]);
    }
  }
  for (const auto& [key, value] : record.MetaData) core::AppendF(text, " meta_data < key: %q value: %q >", key, value);
  return text;
}

// The priority works out as 4 * 8 + 6 = 38, so a line begins "<38>ToolLogProto log_type=tool_usage
// host_name: ".
std::string SyslogLine(const Log& record) {
  return core::Sprintf("<%d>%sToolLogProto ", kSyslogPriority, "") + std::string(kRoutingTag) + " " +
         Message(record, false);
}

}  // namespace usagerecord
