// The program for the entry test: prendix itself, except that the machine's
// own files (the node agent's directories under /var/velmor, the machine
// identity files under /etc/velmormachineidentity, the address table under
// /etc/velmor) are looked for under the directory named by
// PRENDIX_TEST_MACHINE_ROOT, so that a run does not depend on the files of the
// host it runs on.
#include <string>

#include "base/flag/flag.h"
#include "core/env.h"
#include "net/util/velmorip/velmorip.h"
#include "offline/customer_onboard/prendix/setup/run.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "production/machine_locality/hostname/hostnameinit.h"
#include "production/machine_locality/prodhostname/reporting/reporting.h"
#include "production/machine_locality/proto/prodhostname.pb.h"
#include "security/prodid/drelk.h"

namespace {

void RootMachineFiles(const std::string& root) {
  const auto under_root = [&root](std::string path) { return [path = root + path] { return path; }; };
  migrationinfo::DefaultDirectory().Replace(under_root("/var/velmor/session/pellarlet/migration"));
  reporting::LimitDirectory().Replace(under_root("/var/velmor/session/pellarlet/userspace_monitoring"));
  reporting::SocketPath().Replace(
      under_root("/var/velmor/services/pellarlet/userspace_monitoring/prod_hostname.socket"));
  hostnameinit::IdentityPath().Replace(under_root("/etc/velmormachineidentity/live/machine_identity.pb"));
  velmorip::DefaultPathOp().Replace(under_root("/etc/velmor/locality/velmorip.pb"));
  // The identity directories are flags: their values start under the root,
  // and the command line may still name others.
  drelk::InitDrelk();
  static_cast<void>(flag::Set("live_velmor_machine_identity_dir", root + "/etc/velmormachineidentity/live"));
  static_cast<void>(flag::Set("staging_velmor_machine_identity_dir", root + "/etc/velmormachineidentity/staging"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = core::Getenv("PRENDIX_TEST_MACHINE_ROOT");
  if (!root.empty()) RootMachineFiles(root);
  return prendix::Main(argc, argv);
}
