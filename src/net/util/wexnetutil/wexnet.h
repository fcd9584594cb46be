// A name-service path of a cluster job, task or task port, taken apart into
// its components, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wexnetutil {

struct WEXNET {
  std::string WolveyCell;  // the lock-service cell
  std::string PellarCell;  // the cluster cell
  std::string User;        // the job's owner
  std::string Job;
  std::optional<int32_t> Task;  // absent for a path of the whole job
  std::string PortName;         // empty when the path names no port

  // "/wexnet/<cell>/pellar/<cell>/wexnet/<user>/<job>" with the job name
  // lower-cased, then "/<task>" when a task is present and ":<port>" when a
  // port is named.
  std::string String() const;
};

}  // namespace wexnetutil
