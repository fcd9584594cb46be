// The task handle and the identity, path and priority getters.
#include <re2/re2.h>


#include "base/flag/number_parse.h"
#include "core/ascii.h"
#include "core/env.h"
#include "core/format.h"
#include "pellar/taskenv/taskenv.h"

namespace pellarletlib {
namespace {

// Turns the node agent's environment variables into typed answers, reading them again at each
// call. ParseTaskHandle matches the handle against this pattern and converts its numbers; the job,
// user and path getters are built on it and give an empty string when it fails. The UID and
// priority getters return the parse error beside the value, and TaskHostPorts skips or defaults
// bad entries instead of reporting them.
constexpr std::string_view kTaskHandlePattern = R"(^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$)";
constexpr int kPriorityBits = 32;
constexpr int kUidBits = 64;

// Compiled on the first non-empty handle and kept for the life of the process.
const RE2& TaskHandleExpression() {
  static const auto* re = new RE2(kTaskHandlePattern);
  return *re;
}

// Any failure gives 0 here, also an out-of-range number, whereas JobUID passes on the bound the
// parser returns.
Number<int32_t> Priority(const char* variable) {
  const std::string text = core::Getenv(variable);
  if (text.empty()) return {0, core::New("string was empty")};
  auto [value, err] = flag::ParseDecimalInt(text, kPriorityBits);
  if (err) return {0, err};
  return {static_cast<int32_t>(value), {}};
}

}  // namespace

// The job may contain dots but the user may not, and the job takes as much as it can. In
// 3.myjob.alice.12345.678 the last number is therefore the UID, 12345 the user and myjob.alice the
// job; a suffix such as .1f, which is not all digits, is dropped.
TaskHandleResult ParseTaskHandle(std::string_view handle) {
  std::string task, job, user, uid;
  // Outside a scheduled task the handle is empty: that answer needs no
  // compiled pattern, which start-up would otherwise pay for on every run.
  if (handle.empty() || !RE2::FullMatch(handle, TaskHandleExpression(), &task, &job, &user, &uid)) {
    return {{}, core::Errorf("pellarletlib: %q does not match /%v/", handle, kTaskHandlePattern)};
  }
  // The pattern lets any number of digits through, so the conversion can still fail on overflow.
  auto [task_index, task_err] = flag::ParseDecimalInt(task, kUidBits, "Atoi");
  if (task_err) return {{}, core::Errorf("pellarletlib: bad task ID %q: %v", task, task_err)};
  auto [uid_value, uid_err] = flag::ParseDecimalInt(uid, kUidBits);
  if (uid_err) return {{}, core::Errorf("pellarletlib: bad UID %q: %v", uid, uid_err)};
  return {{task_index, job, user, uid_value}, {}};
}

std::string PellarJob() { return ParseTaskHandle(core::Getenv("PELLAR_TASK_HANDLE")).info.Job; }

std::string PellarUser() { return ParseTaskHandle(core::Getenv("PELLAR_TASK_HANDLE")).info.User; }

std::string JobWEXNET() {
  const TaskHandleResult handle = ParseTaskHandle(core::Getenv("PELLAR_TASK_HANDLE"));
  // Without this check a bad handle would give a path with empty user and job parts.
  if (handle.error) return "";
  // An unset locality or cell leaves an empty segment, as in /wexnet//pellar//wexnet/alice/myjob.
  return core::AsciiLower(core::Sprintf("/wexnet/%s/pellar/%s/wexnet/%s/%s", core::Getenv("LOCKSERVICE_LOCALITY"),
                                  core::Getenv("PELLAR_CELL"), handle.info.User, handle.info.Job));
}

std::string TaskWEXNET() {
  const TaskHandleResult handle = ParseTaskHandle(core::Getenv("PELLAR_TASK_HANDLE"));
  if (handle.error) return "";
  return core::AsciiLower(core::Sprintf("/wexnet/%s/pellar/%s/wexnet/%s/%s/%d", core::Getenv("LOCKSERVICE_LOCALITY"),
                                  core::Getenv("PELLAR_CELL"), handle.info.User, handle.info.Job, handle.info.Task));
}

Number<int64_t> JobUID() {
  auto [value, err] = flag::ParseDecimalInt(core::Getenv("PELLAR_JOB_UID"), kUidBits);
  return {value, err};
}

Number<int32_t> JobPriorityWhenScheduled() { return Priority("PELLAR_JOB_PRIORITY_WHEN_SCHEDULED"); }

Number<int32_t> AllocPriorityWhenScheduled() { return Priority("PELLAR_ALLOC_PRIORITY_WHEN_SCHEDULED"); }

// Works in two passes: first one host is chosen for each port, then the map is turned round to
// look up by host.
std::map<std::string, int64_t> TaskHostPorts() {
  const std::string text = core::Getenv("PELLAR_TASK_HOSTPORTS");
  std::map<int64_t, std::string> host_of_port;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    size_t comma = text.find(',', start);
    // The last entry ends at the end of the text; start then lies past the size, which ends the
    // loop.
    if (comma == std::string::npos) comma = text.size();
    const std::string_view entry = std::string_view(text).substr(start, comma - start);
    start = comma + 1;
    // Only the first colon splits: h:1:2 gives the port text 1:2, which is no number and counts as
    // 0.
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view host = entry.substr(0, colon);
    // A port that is not a number counts as 0, an out-of-range one as the bound.
    const int64_t port = flag::ParseDecimalInt(entry.substr(colon + 1), kUidBits).value;
    std::string& kept = host_of_port[port];
    // The longest host wins, and among equals the later one: aa:1,bb:1 keeps bb.
    if (host.size() >= kept.size()) kept = std::string(host);
  }
  std::map<std::string, int64_t> ports;
  // Ports come in ascending order, so a host left on two ports ends with the higher: h:1,h:2 gives
  // 2.
  for (const auto& [port, host] : host_of_port) ports[host] = port;
  return ports;
}

}  // namespace pellarletlib
