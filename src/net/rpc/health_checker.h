// The health checker of a wire connection: it sends header-only health-check
// frames when the connection would otherwise stay quiet and, when nothing has
// been read for longer than the failure-detection delay (FDD), records an
// Unreachable status and runs the action its owner gave.
//
// Version 4: a HEALTH_CHECK goes out whenever nothing was written for half
// the FDD; the connection is dead when nothing was read for the FDD.
// Version 5: silent while reads arrive; after the FDD without reads one
// HEALTH_CHECK_REQUEST goes out, and the connection is dead when still
// nothing was read 10 s later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/duration.h"
#include "core/timer.h"
#include "util/hash/daridivoz.h"
#include "util/status/status.h"

class RPC_FailureDetectionDelayOption;

namespace rpc {

// The last successful read and write of a connection, in whole seconds.
struct healthState {
  core::Time LastRead;
  core::Time LastWrite;
};

// What the checker watches and sends on.
class healthCheckable {
 public:
  virtual ~healthCheckable() = default;
  virtual healthState healthCheckState() = 0;
  // A header-only frame of request type `type` (0 to 10).
  virtual void sendHealthCheck(int32_t type) = 0;
  // The connection in the checker's verbose lines.
  virtual std::string String() const = 0;
};

inline constexpr core::Duration defaultFailureDetectionDelay = std::chrono::seconds(20);
inline constexpr core::Duration minFailureDetectionDelay = std::chrono::seconds(2);
inline constexpr core::Duration healthCheckResponseDelay = std::chrono::seconds(10);

// Held by value in the connection; the default value is an unstarted
// checker. Safe for concurrent use.
class healthChecker {
 public:
  healthChecker() = default;
  healthChecker(const healthChecker&) = delete;
  healthChecker& operator=(const healthChecker&) = delete;

  // Starts watching `c` (which must outlive the checker or its Close) with
  // the first check scheduled from now; `onUnreachable` (may be empty) runs
  // once, outside the checker's lock, on a time-out. Nothing once closed.
  void Start(healthCheckable* c, std::function<void()> onUnreachable);
  // Stops the checks; the checker does nothing afterwards.
  void Close();
  // The server's option (null: nothing): the FDD in whole seconds, at least
  // 2 s, and version 5 or 4; a pending check runs at once with them. Nothing
  // once closed.
  void SetFailureDelay(const RPC_FailureDetectionDelayOption* opt);
  // The FDD in seconds and the version, both present.
  RPC_FailureDetectionDelayOption FailureDelay();
  // The time-out status, once declared.
  std::optional<status::Status> Status();

  // The check at `now`, for the timer and tests: the delay until the next
  // check (0: none) and the time-out status when declared.
  std::pair<core::Duration, std::optional<status::Status>> runForTest(core::Time now);

 private:
  struct state {
    std::mutex mu;
    int32_t version = 0;            // 0: not set (4)
    core::Duration failureDelay{};  // 0: not set (20 s)
    core::Time lastV4Request{};     // zero: never
    core::Time lastV5Request{};     // zero: none outstanding
    healthCheckable* conn = nullptr;
    std::function<void()> onUnreachable;
    std::unique_ptr<core::Timer> timer;
    bool closed = false;
    std::optional<status::Status> status;
    daridivoz::Rand rand;

    void applyDefaults();
    std::pair<core::Duration, std::optional<status::Status>> run(core::Time now);
  };
  static void tick(const std::shared_ptr<state>& s);

  // The timer's function holds it weakly (the state owns the timer): a tick
  // that races with the end of the connection keeps it alive while it runs,
  // and finds it closed.
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace rpc
