// The cluster task environment: who the task is, its name-service paths,
// scheduling priorities and ports, read afresh from the node agent's
// environment variables on every call; and the status-file writer that
// becomes the process-wide task-status hook. Outside a cluster task every
// getter answers empty and SetStatus writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pellarletlib {

// The parsed task handle; the zero value accompanies every parse error.
struct TaskInfo {
  int64_t Task = 0;
  std::string Job;
  std::string User;
  int64_t UID = 0;
};

struct TaskHandleResult {
  TaskInfo info;
  core::Error error;
};
TaskHandleResult ParseTaskHandle(std::string_view handle);

std::string PellarJob();
std::string PellarUser();
// "/wexnet/<locality>/pellar/<cell>/wexnet/<user>/<job>", lower-cased.
std::string JobWEXNET();
// The job's path followed by "/<task index>", lower-cased.
std::string TaskWEXNET();

template <typename T>
struct Number {
  T value;
  core::Error error;
};
Number<int64_t> JobUID();
Number<int32_t> JobPriorityWhenScheduled();
Number<int32_t> AllocPriorityWhenScheduled();

// Named ports of the task: host text to port.
std::map<std::string, int64_t> TaskHostPorts();

// Publishes the status text in the STATUS file of VELMOR_STATUS_DIR; failures
// are written to standard error, never returned.
void SetStatus(std::string_view status);

// Installs SetStatus as the task-status hook.
void InitTaskEnv();

}  // namespace pellarletlib
