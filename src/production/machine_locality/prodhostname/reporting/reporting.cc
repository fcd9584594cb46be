// The reporter chain and its start-up hook.
#include "production/machine_locality/prodhostname/reporting/reporting.h"

#include <unistd.h>

#include <chrono>

#include "base/log/stack.h"
#include "base/log/write_all.h"
#include "base/sourceline/sourceline.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/component.h"
#include "core/env.h"
#include "core/format.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "pellar/pellarletlib/userspace_monitor.pb.h"
#include "production/machine_locality/prodhostname/reporting/init.h"
#include "production/machine_locality/proto/locality_schema.h"
#include "production/machine_locality/proto/prodhostname.pb.h"

namespace reporting {
namespace {

// Caps the reports in preparation at once. With the default StartTask each has a thread of its
// own, so this bounds those threads too.
constexpr int32_t kMaxInFlight = 64;
// Return addresses run innermost first, so cutting a deeper stack to this length loses its
// outermost frames.
constexpr size_t kMaxFrames = 32;
constexpr const char* kLimitFile = "prod_hostname_info";

void writeStderr(const std::string& text) { (void)logging::WriteAll(STDERR_FILENO, text); }

}  // namespace

std::string StackText(const std::vector<uintptr_t>& pcs) {
  std::string text;
  for (uintptr_t pc : pcs) {
    // A return address points after its call: look up the call itself.
    const sourceline::Line at = sourceline::Lookup(pc - 1);
    std::string function = logging::FunctionName(pc);
    if (function.empty()) function = "?";
    text += core::Sprintf("%s:%d(%s)\n", at.file.empty() ? "??" : at.file, at.line, function);
  }
  return text;
}

core::Replaceable<void(std::function<void()>)>& StartTask() {
  // The object is allocated once and not freed, so a detached thread still running at process exit
  // cannot meet a destroyed one. The default operation throws when no thread can be started;
  // ReportParsed catches that.
  static auto* op = new core::Replaceable<void(std::function<void()>)>(
      [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  return *op;
}

void LimitedReporter::ReportParsed(std::string_view name) {
  // The limit is read again for each name, so a change takes effect at the next parse without
  // rebuilding the chain.
  if (Limit.GetLimit() > 0) Reporter->ReportParsed(name);
}

// Inlining would remove this function's own frame, and the fixed skip count given to CallerPC
// would then drop a frame of the parsing code.
[[gnu::noinline]] void NonBlockingParseReporter::ReportParsed(std::string_view name) {
  // A cheap early exit that writes nothing. It does not hold the bound alone, since two callers
  // can both read 63 here.
  if (inFlight.load() >= MaxInFlight) return;
  // fetch_add returns the old value: of two callers racing at 63, one gets 63 and stays (64), the
  // other gets 64 and gives its place back (65 > 64).
  if (inFlight.fetch_add(1) + 1 > MaxInFlight) {
    inFlight.fetch_sub(1);
    return;
  }
  // A report that cannot be captured or whose task cannot be started (no
  // memory or thread to be had) is dropped; the parsing code never sees it.
  try {
    // From the caller of this operation on.
    std::vector<uintptr_t> pcs = logging::CallerPC(1);
    if (pcs.size() > kMaxFrames) pcs.resize(kMaxFrames);
    // The name is copied because the task may run after the caller's string_view has gone.
    startPreparing(std::string(name), std::move(pcs));
  } catch (...) {
    // The task never ran, so its Done object will not return the place; without this each failure
    // would use one up for good.
    inFlight.fetch_sub(1);
  }
}

void NonBlockingParseReporter::startPreparing(std::string name, std::vector<uintptr_t> pcs) {
  // The task holds a bare `this`, and nothing joins the default thread, so the reporter must
  // outlive each task it starts.
  StartTask()([this, name = std::move(name), pcs = std::move(pcs)] {
    // Declared outside the try block, so the place is returned on success and on a caught
    // exception alike, and not before ReportUsage has come back.
    struct Done {
      std::atomic<int32_t>& in_flight;
      ~Done() { in_flight.fetch_sub(1); }
    } done{inFlight};
    try {
      auto report = std::make_unique<ProdHostnameUsage>();
      report->set_stack_trace(StackText(pcs));
      const auto since_epoch = core::Now().time_since_epoch();
      // Rounding down keeps the nanoseconds within 0 to 999,999,999 even before the epoch: -0.25 s
      // becomes -1 s and 750,000,000 ns.
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      report->set_parsing_hostname(name);
      report->mutable_timestamp()->set_seconds(seconds.count());
      report->mutable_timestamp()->set_nanos(
          static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
      UsageReporter->ReportUsage(std::move(report));
    } catch (...) {
      // Out of memory: the report is lost, the task ends quietly.
    }
  });
}

std::unique_ptr<NonBlockingUsageReporter> NewNonBlockingUsageReporter(ProdHostnameUsageReporter* child) {
  // The constructor is private and open to this friend function, which make_unique is not.
  std::unique_ptr<NonBlockingUsageReporter> r(new NonBlockingUsageReporter(child));
  // The threads start once the object is complete and owned. If a later one fails to start, the
  // destructor closes the queue and joins those already running.
  for (int i = 0; i < kSendingTasks; ++i) r->tasks_.emplace_back([raw = r.get()] { raw->send(); });
  return r;
}

NonBlockingUsageReporter::~NonBlockingUsageReporter() {
  {
    // Setting the flag under the lock keeps a task from checking its condition, missing the
    // notification and then sleeping through the join.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  // The tasks use the mutex, the queue and `child`, so they must end before the members go;
  // `child` must outlive this destructor.
  for (std::thread& t : tasks_) t.join();
}

void NonBlockingUsageReporter::ReportUsage(std::unique_ptr<ProdHostnameUsage> report) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || ch.size() >= kQueueCapacity) return;
    ch.push_back(std::move(report));
  }
  ready_.notify_one();
}

void NonBlockingUsageReporter::send() {
  for (;;) {
    std::unique_ptr<ProdHostnameUsage> report;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return closed_ || !ch.empty(); });
      // Closing alone does not end a task: with three reports left, they are still taken before
      // the queue is found empty.
      if (ch.empty()) return;  // closed and drained
      report = std::move(ch.front());
      ch.pop_front();
    }
    try {
      // The lock is already released, so a slow child does not hold up ReportUsage. An exception
      // leaving the thread function would end the process.
      child->ReportUsage(std::move(report));
    } catch (...) {
      // Out of memory: the report is lost; the task goes on with the next.
    }
  }
}

// The four sending tasks may be in here at once on the same object; it needs no lock of its own
// because it only reads its fields.
void PellarletReporter::ReportUsage(std::unique_ptr<ProdHostnameUsage> report) {
  std::string payload;
  if (!report->SerializeToString(&payload)) {
    writeStderr(core::Sprintf("proto.Marshal(%s): %v\n", report->ShortDebugString(),
                              "proto: cannot serialize production.machine_locality.ProdHostnameUsage"));
    return;
  }
  pellar::UserspaceData data;
  data.set_task_handle(taskHandle);
  data.set_payload(std::move(payload));
  if (core::Error err = userspacemonitor::SendMessages(usmFd, data, socketPath)) {
    writeStderr(core::Sprintf("userspacemonitor.SendMessages(%d, %s, %q): %v\n", usmFd, data.ShortDebugString(),
                              socketPath, err));
  }
}

core::Replaceable<std::string()>& SocketPath() {
  static auto* op = new core::Replaceable<std::string()>(
      [] { return "/var/velmor/services/pellarlet/userspace_monitoring/prod_hostname.socket"; });
  return *op;
}

core::Replaceable<std::string()>& LimitDirectory() {
  static auto* op =
      new core::Replaceable<std::string()>([] { return "/var/velmor/session/pellarlet/userspace_monitoring"; });
  return *op;
}

std::unique_ptr<UsageChain> NewUsageReporter(const std::string& task_handle) {
  const std::string socket_path = SocketPath()();
  core::Result<int> opened = userspacemonitor::OpenSocket();
  if (!opened.ok()) {
    writeStderr(core::Sprintf("userspacemonitor.OpenSocket(%q): %v\n", socket_path, opened.error()));
    return nullptr;
  }
  auto chain = std::make_unique<UsageChain>();
  // The chain owns the descriptor from here on, so the early returns below close it.
  chain->socket = core::UniqueFd(*opened);
  const std::string limit_path = LimitDirectory()() + "/" + kLimitFile;
  core::Result<userspacemonitor::Limit> limit = userspacemonitor::CreateLimit(limit_path);
  if (!limit.ok()) {
    writeStderr(core::Sprintf("userspacemonitor.CreateLimit(%q): %v\n", limit_path, limit.error()));
    return nullptr;
  }
  // Nothing here tries again: a limit raised after this point does not bring up a chain.
  if (limit->GetLimit() == 0) return nullptr;
  // Built from tail to head because each stage takes a bare pointer to the next. UsageChain
  // destroys its members in reverse, so the queue drains while the PellarletReporter and the
  // socket still exist.
  chain->pellarlet = std::make_unique<PellarletReporter>(chain->socket.get(), task_handle, socket_path);
  chain->queue = NewNonBlockingUsageReporter(chain->pellarlet.get());
  chain->preparing = std::make_unique<NonBlockingParseReporter>(kMaxInFlight, chain->queue.get());
  chain->limited = std::make_unique<LimitedReporter>(*limit, chain->preparing.get());
  return chain;
}

bool Install(std::unique_ptr<UsageChain> chain) {
  static auto* installed = new std::unique_ptr<UsageChain>;
  // The parser may call the head as soon as this succeeds. Moving the chain afterwards is harmless
  // to it, as the stages stay where they are on the heap.
  if (!prodhostname::InstallReporter(chain->limited.get())) return false;
  *installed = std::move(chain);
  return true;
}

void InitUsageReporter() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/prodhostname/reporting") {
    velmor::InitVelmor();
    prodhostname::InitProdHostname();
    migrationinfo::InitMigrationInfo();
    production::machine_locality::InitLocalitySchemas();
    // Read at this point and copied into the hook, so a later change of the variable has no effect
    // on the reports.
    const std::string task_handle = core::Getenv("PELLAR_TASK_HANDLE");
    if (task_handle.empty()) return;
    velmor::RegisterInit([task_handle] {
      try {
        if (std::unique_ptr<UsageChain> chain = NewUsageReporter(task_handle)) Install(std::move(chain));
      } catch (const std::exception&) {
        // No thread or memory for the sending tasks: the process goes on
        // without a reporter.
      }
    });
  };
}

}  // namespace reporting
