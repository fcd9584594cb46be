// The process description at the head of trace logs and binary-log batches:
// identifier, start time, executable and command line, host, addresses, user,
// the cluster task (inside one only) and the build. Building it reads only the
// environment, the process's own facts and the build stamp; it never fails,
// and problems come back as warning texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "devtools/api/buildinfo/buildinfo.pb.h"
#include "pellar/common/app_class.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"

namespace build {
struct BuildValues;
}

namespace processinfo {

struct Description {
  perftools::tracing::ProcessInfo info;
  std::vector<std::string> warnings;  // empty outside a cluster task and when the handle parses
};

// The record of this process. Call after velmor::Init has begun (it asks for
// the process identifier).
Description New();

// The build description from the stamped values, the build time and the
// linker build identifier (empty text when it could not be read).
devtools::api::buildinfo::BuildInfo newBuildInfo(const build::BuildValues& values, core::Time build_time,
                                                 const core::Result<std::vector<uint8_t>>& linker_build_id);

// The process arguments, the first included, joined with single blanks.
std::string commandLine();

// The raw host name's first label, lower-cased, without its IP-version suffix.
std::string normalizedHostname();

// The application class whose value name (aliases included) is `name`, or
// "invalid AppClass.Type: %s".
core::Result<pellar::AppClass::Type> toAppClassEnum(std::string_view name);

// The raw host name: the machine identity's name, else the system's.
core::Replaceable<std::string()>& HostnameOp();

// Registers the schemas and takes the start time.
void InitProcessinfo();

}  // namespace processinfo
