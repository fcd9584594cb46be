// Reports to the node agent each parse of a production host name that carries
// a task-namespace suffix: the name, the time and the parsing code's stack, as
// one datagram on the node agent's monitoring socket. The chain never blocks
// the parsing code and never hands it an error: reports beyond what it can
// prepare or queue are dropped.
//
//   LimitedReporter -> NonBlockingParseReporter (64 in preparation)
//     -> NonBlockingUsageReporter (queue of 1024, four sending tasks)
//     -> PellarletReporter
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/replaceable.h"
#include "core/unique_fd.h"
#include "pellar/pellarletlib/userspacemonitor.h"
#include "production/machine_locality/prodhostname/prodhostname.h"

namespace production::machine_locality {
class ProdHostnameUsage;
}

namespace reporting {

using production::machine_locality::ProdHostnameUsage;

// Receives each parsed name (the parser's reporter slot).
using ProdHostnameParseReporter = prodhostname::ParseReporter;

// Receives each prepared report.
class ProdHostnameUsageReporter {
 public:
  virtual ~ProdHostnameUsageReporter() = default;
  virtual void ReportUsage(std::unique_ptr<ProdHostnameUsage> report) = 0;
};

// Passes names on only while the node agent's limit is above 0.
class LimitedReporter final : public ProdHostnameParseReporter {
 public:
  LimitedReporter(userspacemonitor::Limit limit, ProdHostnameParseReporter* reporter)
      : Limit(limit), Reporter(reporter) {}
  void ReportParsed(std::string_view name) override;

  userspacemonitor::Limit Limit;
  ProdHostnameParseReporter* Reporter;
};

// Prepares each report on a task of its own: the caller pays for two atomic
// operations and the capture of the return addresses.
class NonBlockingParseReporter final : public ProdHostnameParseReporter {
 public:
  NonBlockingParseReporter(int32_t max_in_flight, ProdHostnameUsageReporter* usage_reporter)
      : MaxInFlight(max_in_flight), UsageReporter(usage_reporter) {}
  void ReportParsed(std::string_view name) override;

  int32_t MaxInFlight;
  ProdHostnameUsageReporter* UsageReporter;

 private:
  void startPreparing(std::string name, std::vector<uintptr_t> pcs);

  std::atomic<int32_t> inFlight{0};  // reports being prepared
};

// Queues reports for four sending tasks that hand them to `child`; a report
// that finds the queue full is dropped.
class NonBlockingUsageReporter final : public ProdHostnameUsageReporter {
 public:
  // Closes the queue; the sending tasks hand on what it still holds and end.
  ~NonBlockingUsageReporter() override;
  void ReportUsage(std::unique_ptr<ProdHostnameUsage> report) override;

 private:
  friend std::unique_ptr<NonBlockingUsageReporter> NewNonBlockingUsageReporter(ProdHostnameUsageReporter* child);
  explicit NonBlockingUsageReporter(ProdHostnameUsageReporter* child) : child(child) {}
  void send();

  ProdHostnameUsageReporter* child;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<ProdHostnameUsage>> ch;  // at most kQueueCapacity
  bool closed_ = false;
  std::vector<std::thread> tasks_;
};

inline constexpr size_t kQueueCapacity = 1024;
inline constexpr int kSendingTasks = 4;

// Makes the queue and starts the four sending tasks.
std::unique_ptr<NonBlockingUsageReporter> NewNonBlockingUsageReporter(ProdHostnameUsageReporter* child);

// Sends each report to the node agent inside a UserspaceData record; a failure
// is written to standard error and the report is lost.
class PellarletReporter final : public ProdHostnameUsageReporter {
 public:
  PellarletReporter(int usm_fd, std::string task_handle, std::string socket_path)
      : usmFd(usm_fd), taskHandle(std::move(task_handle)), socketPath(std::move(socket_path)) {}
  void ReportUsage(std::unique_ptr<ProdHostnameUsage> report) override;

 private:
  int usmFd;
  std::string taskHandle;
  std::string socketPath;
};

// Starts a task that prepares one report; the default runs it on a thread of
// its own that nothing waits for. Tests hold the tasks back.
core::Replaceable<void(std::function<void()>)>& StartTask();

// The stack text of return addresses `pcs`: per frame, innermost first, the
// source path, ":", the line, "(", the function's full name, ")" and a line
// feed.
std::string StackText(const std::vector<uintptr_t>& pcs);

// The node agent's endpoints for these reports; tests point them at a
// directory of their own.
core::Replaceable<std::string()>& SocketPath();
core::Replaceable<std::string()>& LimitDirectory();

// The installed chain: each stage holds on to the next. Destroying it ends the
// sending tasks (after they hand on what is queued) and closes the socket.
struct UsageChain {
  core::UniqueFd socket;
  std::unique_ptr<PellarletReporter> pellarlet;
  std::unique_ptr<NonBlockingUsageReporter> queue;
  std::unique_ptr<NonBlockingParseReporter> preparing;
  std::unique_ptr<LimitedReporter> limited;  // the head
};

// The start-up hook's work for task `task_handle`: opens the socket and the
// limit file and, when the limit is above 0, builds the chain. Null when the
// limit is 0 or a set-up step failed (written to standard error).
std::unique_ptr<UsageChain> NewUsageReporter(const std::string& task_handle);

// Installs the chain's head as the host-name parser's reporter and keeps the
// chain for the rest of the process; false, and the chain dropped, when a
// reporter is installed already.
bool Install(std::unique_ptr<UsageChain> chain);

}  // namespace reporting
