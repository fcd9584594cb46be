// The once-only reader of the cluster task's job and user names.
#include "net/rpc/routinghook/routinghook.h"

#include "base/log/log.h"
#include "pellar/taskenv/taskenv.h"

namespace routinghook {

JobUser JobUserReader::operator()() {
  std::call_once(once_, [this] {
    names_ = {pellarletlib::PellarJob(), pellarletlib::PellarUser()};
    logging::Infof("routinghook: Initialized with PellarJob=%q, PellarUser=%q", names_.first, names_.second);
  });
  return names_;
}

JobUser fetchPellarJobUser() {
  static auto* reader = new JobUserReader;
  return (*reader)();
}

}  // namespace routinghook
