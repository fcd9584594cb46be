// Brings up the whole program: every component, dependencies first.
#include "offline/customer_onboard/prendix/setup/run.h"

#include "base/envaddr/envaddr.h"
#include "base/help/help.h"
#include "base/hooks/security_hooks.h"
#include "base/log/log_init.h"
#include "base/retiredflag/retiredflag.h"
#include "base/usagerecord/usage_record.h"
#include "base/velmor/init.h"
#include "cloud/cloud.h"
#include "frameworks/automation/logging/ctxlog/ctxlog.h"
#include "net/rpc/rpcstatus/grpc_bridge.h"
#include "offline/customer_onboard/prendix/setup/tool_flags.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "pellar/taskenv/taskenv.h"
#include "qrfe/api/goclient_v1alpha1/cloud_http_client.h"
#include "util/hash/hash.h"
#include "util/kruffle/kruffle.h"
#include "util/recordio/recordio.h"
#include "util/status/init.h"
#include "util/subsetting/subset.h"
#include "webutil/safehtml/template.h"

namespace prendix {

void InitProgram() {
  // The in-house runtime.
  pellarletlib::InitTaskEnv();
  securityhooks::InitSecurityHooks();
  velmor::InitVelmor();
  logging::InitLog();
  usagerecord::InitUsageRecord();
  retiredflag::InitRetiredFlag();
  status::InitStatus();
  ctxlog::InitCtxlog();
  rpcstatus::InitRpcStatus();
  hash::InitHash();
  recordio::InitRecordio();
  kruffle::InitKruffle();
  subset::InitSubsetting();
  safehtml::InitSafehtml();
  help::InitHelp();
  envaddr::InitEnvaddr();  // its start-up hook comes after the ones above
  cloud::InitCloud();
  goclient_v1alpha1::InitGoclientV1alpha1();
  // The setup command.
  extlog::Init();
  dao::Init();
  regionmapping::Init();
  InitToolFlags();
}

}  // namespace prendix
