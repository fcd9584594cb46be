// Init, the initialised mark and the start-up hooks.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/hooks/stdlog.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/context.h"

namespace velmor {
namespace {

std::atomic<int32_t> initialized{0};

struct InitHook {
  std::function<void()> f;
  RegisteredHook from;
};

// Written during static initialisation and read by Init, all on the main
// thread: no lock.
std::vector<InitHook>& InitHooks() {
  static auto* hooks = new std::vector<InitHook>;
  return *hooks;
}

void callInitFuncs() {
  std::vector<InitHook> hooks = std::move(InitHooks());
  InitHooks().clear();
  for (const InitHook& hook : hooks) hook.f();
}

// Set by the start-up flusher's hook; read by Init on the main thread.
bool startupFlushWanted = false;

// Flushes once, a few seconds after start-up, so that early records reach the
// files even when the process runs long without writing more. The hook keeps
// its place among the start-up hooks, but its task starts once every hook has
// run: a process that ends in a hook (--version) starts none.
void StartStartupFlusher() { startupFlushWanted = true; }

void launchStartupFlusher() {
  if (!std::exchange(startupFlushWanted, false)) return;
  std::thread([] {
    if (!core::Context::Background().Wait(kStartupFlushDelay)) Flush();
  }).detach();
}

// Set once Init has run every hook; written and read on the main thread.
bool hooksDone = false;

// Starts waiting for the end of the hooks; main thread only, like the hooks.
std::vector<std::function<void()>>& AfterHookStarts() {
  static auto* starts = new std::vector<std::function<void()>>;
  return *starts;
}

void runAfterHookStarts() {
  hooksDone = true;
  std::vector<std::function<void()>> starts = std::move(AfterHookStarts());
  AfterHookStarts().clear();
  for (const std::function<void()>& start : starts) start();
}

}  // namespace

void Init(int argc, char** argv) {
  // Threads here are operating-system threads without a runtime limit of their
  // own, so there is no thread limit to raise.
  int32_t expected = 0;
  if (!initialized.compare_exchange_strong(expected, 1)) {
    constexpr std::string_view kTwice = "velmor.Init/InitArchive: called multiple times";
    hooks::StdLogPrint(kTwice);
    hooks::Panic(kTwice);
  }
  flag::Parse(argc, argv);
  callInitFuncs();
  launchStartupFlusher();
  runAfterHookStarts();
}

bool Initialized() { return initialized.load() != 0; }

void RegisterInit(std::function<void()> f, std::source_location caller) {
  InitHooks().push_back({std::move(f), {std::string(core::CurrentComponentInit()), caller.function_name()}});
}

void StartAfterInitHooks(std::function<void()> start) {
  if (hooksDone) {
    start();
    return;
  }
  AfterHookStarts().push_back(std::move(start));
}

std::vector<RegisteredHook> RegisteredInitHooks() {
  std::vector<RegisteredHook> listed;
  for (const InitHook& hook : InitHooks()) listed.push_back(hook.from);
  return listed;
}

core::Replaceable<void()>& UsageRecordInit() {
  static auto* hook = new core::Replaceable<void()>([] {});
  return *hook;
}

void InitVelmor() {
  PRENDIX_COMPONENT_INIT("base/velmor") {
    flag::InitFlag();
    RegisterInit(StartStartupFlusher);
    RegisterInit([] { UsageRecordInit()(); });
  };
}

}  // namespace velmor
