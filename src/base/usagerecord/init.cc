// The --syslog_on_start flag, the start-up hook and the component init.
#include <thread>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "base/usagerecord/usage_record.h"
#include "base/velmor/init.h"
#include "core/component.h"

namespace usagerecord {
namespace {

// Declared by InitUsageRecord, before the hook can run.
bool* syslog_on_start = nullptr;

}  // namespace

core::Replaceable<void(std::function<void()>)>& StartSender() {
  // The default detaches at once, because destroying a std::thread that is still joinable ends the
  // program.
  static auto* op = new core::Replaceable<void(std::function<void()>)>(
      [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  return *op;
}

void Init() {
  if (!*syslog_on_start) return;
  // The record is built here, on the caller's thread, and captured by value, so the task needs
  // nothing from this frame after Init returns.
  StartSender()([record = Entry(logging::CommandLineArgs())] { SyslogOnStart(record); });
}

void InitUsageRecord() {
  PRENDIX_COMPONENT_INIT("base/usagerecord") {
    flag::InitFlag();
    velmor::InitVelmor();
    logging::InitLog();
    syslog_on_start = &flag::Bool(
        "syslog_on_start", true,
        "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) binaries");
    // The slot is filled after the flag pointer is set, because Init reads the flag through that
    // pointer.
    velmor::UsageRecordInit().Replace(Init);
  };
}

}  // namespace usagerecord
