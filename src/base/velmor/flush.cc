// The flush hooks: registration, the flush run (last registered first), and
// the bounded run with its report of late hooks.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hooks/stack_text.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/format.h"

namespace velmor {
namespace {

using Hook = std::function<void()>;

struct FlushRegistry {
  std::mutex mu;  // guards list and stacks; never held while a hook runs
  std::vector<Hook> list;
  std::vector<hooks::CapturedStack> stacks;  // the registering task's stack, per hook
  std::mutex run;                   // held for the whole of every flush run
  // True while `run` is held. Asking the lock itself would be wrong from a
  // hook, whose thread may be the one holding it.
  std::atomic<bool> flushing{false};
};

// Never destroyed: flushes may run from background tasks during exit.
FlushRegistry& Registry() {
  static auto* registry = new FlushRegistry;
  return *registry;
}

std::vector<Hook> SnapshotHooks() {
  std::lock_guard lock(Registry().mu);
  return Registry().list;
}

// Runs `hooks` last first; stops after index i when `check(i)` answers false.
void FlushRun(const std::vector<Hook>& hooks, const std::function<bool(size_t)>& check) {
  std::lock_guard run(Registry().run);
  Registry().flushing = true;
  for (size_t i = hooks.size(); i-- > 0;) {
    hooks[i]();
    if (check && !check(i)) break;
  }
  Registry().flushing = false;
}

// What the worker of one bounded run shares with its caller.
struct FlushRunState {
  std::mutex mu;
  std::vector<std::optional<core::Time>> finish_times;
  size_t last_processed_idx;  // the hook that finished last; size() when none
  bool stopped = false;       // the worker stopped after last_processed_idx
};

std::string LateReport(const FlushRunState& state, const std::vector<hooks::CapturedStack>& stacks,
                       core::Time start) {
  const size_t n = state.last_processed_idx;
  std::string report;
  core::Time prev = start;
  for (size_t i = state.finish_times.size(); i-- > n;) {
    const core::Time finished = state.finish_times[i].value_or(prev);
    report += core::Sprintf("flusher %d took %v, source:\n%s\n", i, finished - prev, stacks[i].Text());
    prev = finished;
  }
  if (state.stopped) {
    report += core::Sprintf("flushers %d to 0 were skipped, the first one registered at:\n%s\n", n - 1,
                            stacks[n - 1].Text());
  } else {
    report +=
        core::Sprintf("flusher %d is taking %v, source:\n%s\n", n - 1, core::Now() - prev, stacks[n - 1].Text());
  }
  return report;
}

}  // namespace

core::Replaceable<bool(const std::shared_future<void>&, core::Duration)>& FlushWaitOp() {
  static auto* op = new core::Replaceable<bool(const std::shared_future<void>&, core::Duration)>(
      [](const std::shared_future<void>& done, core::Duration timeout) {
        return done.wait_for(timeout) == std::future_status::ready;
      });
  return *op;
}

void OnFlush(std::function<void()> f) {
  hooks::CapturedStack stack = hooks::CaptureStack();
  std::lock_guard lock(Registry().mu);
  Registry().list.push_back(std::move(f));
  Registry().stacks.push_back(std::move(stack));
}

void Flush() { FlushRun(SnapshotHooks(), nullptr); }

bool IsFlushing() { return Registry().flushing.load(); }

FlushOutcome FlushWithTimeout(core::Duration timeout) {
  const core::Time start = core::Now();
  const core::Time deadline = start + std::chrono::duration_cast<core::Time::duration>(timeout);
  std::vector<Hook> list;
  std::vector<hooks::CapturedStack> stacks;
  {
    std::lock_guard lock(Registry().mu);
    list = Registry().list;
    stacks = Registry().stacks;
  }
  auto state = std::make_shared<FlushRunState>();
  state->finish_times.resize(list.size());
  state->last_processed_idx = list.size();
  auto check = [state, deadline](size_t i) {
    const core::Time now = core::Now();
    std::lock_guard lock(state->mu);
    state->finish_times[i] = now;
    state->last_processed_idx = i;
    state->stopped = now >= deadline && i > 0;
    return now < deadline;
  };

  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> signal = done->get_future().share();
  std::thread([list = std::move(list), check, done] {
    FlushRun(list, check);
    done->set_value();
  }).detach();

  // Whichever came first, the worker or the bound: hooks not yet called are
  // reported, also when the worker skipped them and finished in time.
  FlushWaitOp()(signal, timeout);
  std::lock_guard lock(state->mu);
  const size_t n = state->last_processed_idx;
  if (n == 0) return {signal, {}};
  // A stopped worker called none of hooks n - 1 .. 0; a busy one is in n - 1.
  const size_t remaining = state->stopped ? n : n - 1;
  return {signal, core::Errorf("velmor.FlushWithTimeout: timed out, executing flush handlers exceeded %v "
                               "(%d flushers remaining), profile:\n%s",
                               timeout, remaining, LateReport(*state, stacks, start))};
}

void ExitFlush() {
  FlushOutcome outcome = FlushWithTimeout(kExitFlushTimeout);
  if (outcome.error) {
    const std::string text = outcome.error.Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace velmor
