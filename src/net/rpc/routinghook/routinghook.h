// The cluster task's job and user names for request routing, read once: the
// first caller reads them and logs them, every later caller gets the same
// names. Safe for concurrent first calls (the others wait for the first).
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace routinghook {

// (job name, user name); both empty outside a cluster task.
using JobUser = std::pair<std::string, std::string>;

class JobUserReader {
 public:
  // The names; the first call reads them and writes one INFO record.
  JobUser operator()();

 private:
  std::once_flag once_;
  JobUser names_;
};

// The process-wide reader.
JobUser fetchPellarJobUser();

}  // namespace routinghook
