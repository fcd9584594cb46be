// For tests of the RPC core's concurrency: a thread of the test that must
// return within a bound far below the debug build's minute-long test limit,
// so that only a hang reaches it and gates decide everything else. A hang
// cannot be joined: the test fails and the process ends.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/signal.h"

namespace rillet {

inline constexpr std::chrono::seconds kBound{20};

// Fails the test with "<what> <hasNot> within 20 s" and ends the process.
[[noreturn]] inline void hung(std::string_view what, std::string_view hasNot = "has not returned") {
  ADD_FAILURE() << what << " " << hasNot << " within " << kBound.count() << " s";
  std::fflush(nullptr);
  std::_Exit(1);
}

class task {
 public:
  explicit task(std::function<void()> fn)
      : thread_([done = done_, fn = std::move(fn)] {
          fn();
          done.Close();
        }) {}
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() { join("a task"); }

  void join(std::string_view what) {
    if (!thread_.joinable()) return;
    if (!done_.WaitFor(kBound)) hung(what);
    thread_.join();
  }

 private:
  const core::Signal done_;
  std::thread thread_;
};

}  // namespace rillet
