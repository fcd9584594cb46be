// prendix: prepares a Velmor Cloud project for an ordered appliance.
#include "base/hooks/security_hooks.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "pellar/taskenv/taskenv.h"

int main(int argc, char** argv) {
  pellarletlib::InitTaskEnv();
  securityhooks::InitSecurityHooks();
  velmor::InitVelmor();
  logging::InitLog();
  velmor::Init(argc, argv);
  return 0;
}
