// The usage record: at start-up one record (program, build, user, host) goes to
// the local system log, at most once a day per program and user, so that
// programs in use can be told from obsolete ones. Every failure is silent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/replaceable.h"

namespace usagerecord {

// The usage record, fields in the order of its text form.
struct Log {
  std::string HostName;
  std::string Language;
  std::vector<std::string> Argv;
  int64_t LogTimestamp = 0;
  int32_t Uid = 0;
  std::string Username;
  std::string LogPath;
  int64_t BuildTimestamp = 0;
  std::string Version;
  std::string Os;
  std::string ToolType;
  std::string TermProgram;
  std::vector<std::pair<std::string, std::string>> MetaData;  // (Key, Value)
};

// The record of this process for the command line `argv`.
Log Entry(std::vector<std::string> argv);

// The record in its protocol-buffer text form; `with_arguments` adds the
// command line.
std::string Message(const Log& record, bool with_arguments);

// The system-log line of a record: priority, tag and the text form without
// the command line. No newline ends it.
std::string SyslogLine(const Log& record);

// Where records go. Tests point these at temporary sockets and directories.
struct Endpoints {
  std::vector<std::string> syslog_paths;        // tried in order
  std::string marker_root;                      // holds the per-user marker directory
  std::vector<std::string> corp_host_suffixes;  // hosts that report to the daemon
  std::string daemon_socket;                    // abstract socket name of the usage-log daemon
};
core::Replaceable<Endpoints()>& EndpointsOp();

// Starts the background sender; the default runs it on a detached thread that
// the process never waits for.
core::Replaceable<void(std::function<void()>)>& StartSender();

// The start-up hook: unless --syslog_on_start=false, builds the record and
// starts the background sender. Returns at once.
void Init();

// The body of the background sender: the usage-log daemon on corporate
// workstations, otherwise the system log once a day.
void SyslogOnStart(const Log& record);

struct MarkerDecision {
  std::string marker;  // the marker file of the program
  bool send = false;
};
// Whether the record of `program_path` is due, judged by its marker file in
// the per-user directory under `directory` (created 0700 when missing). A
// directory that is a symbolic link, not a directory, owned by another user or
// not exactly 0700 suppresses the record.
MarkerDecision shouldLog(std::string_view program_path, std::string_view directory);

// A connected system-log socket, or -1: each socket kind in turn (datagram,
// stream, sequenced packets), each path of `paths` in turn.
int openSyslog(const std::vector<std::string>& paths);

// Declares --syslog_on_start and fills the start-up library's usage-record slot.
void InitUsageRecord();

}  // namespace usagerecord
