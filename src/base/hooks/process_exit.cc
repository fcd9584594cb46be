// Exit hooks, the exit-function slot and the two ways to end the process.
#include "base/hooks/process_exit.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/hooks/stack_text.h"

namespace hooks {
namespace {

constexpr int kPanicStatus = 2;

struct ExitState {
  std::mutex mu;
  std::vector<std::function<void()>> hooks;
  std::function<void()> exit_function;
  std::atomic<bool> hooks_ran{false};
  std::atomic<int> exit_function_attempts{0};
  std::once_flag atexit_once;
};

// Never destroyed: exit hooks may run after static destruction has begun.
ExitState& State() {
  static auto* state = new ExitState;
  return *state;
}

void RunExitHooks() {
  ExitState& s = State();
  if (s.hooks_ran.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mu);
    hooks = s.hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string CurrentExceptionText();

// Runs the exit function at most once per process, telling why when it does not.
void RunExitFunctionOnce(const std::string& stack) {
  ExitState& s = State();
  std::function<void()> fn;
  {
    std::lock_guard lock(s.mu);
    fn = s.exit_function;
  }
  const int attempt = ++s.exit_function_attempts;
  if (!fn) return;
  if (attempt != 1) {
    WriteStderr("runtime: not running VelmorExitFunction - already ran once\n");
    return;
  }
  WriteStderr("runtime: running VelmorExitFunction\n\n" + stack + "\n");
  try {
    fn();
  } catch (...) {
    // A failure inside the exit function is a failure of its own; the
    // attempt counter keeps it from running the exit function again.
    Panic(CurrentExceptionText());
  }
}

// The type name of the exception in flight, readable when it can be demangled.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown type";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The failure text of the exception in flight.
std::string CurrentExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  std::string text = "uncaught exception of type " + CurrentExceptionType();
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

// An exception that leaves a thread (or std::terminate called for another
// reason) is an unrecoverable failure like any other: the exit function runs
// once, the failure and its stack are written and the status is 2.
[[noreturn]] void OnTerminate() { Panic(CurrentExceptionText()); }

[[maybe_unused]] const std::terminate_handler kPreviousTerminate = std::set_terminate(OnTerminate);

}  // namespace

void SetExitFunction(std::function<void()> fn) {
  std::lock_guard lock(State().mu);
  State().exit_function = std::move(fn);
}

bool HasExitFunction() {
  std::lock_guard lock(State().mu);
  return static_cast<bool>(State().exit_function);
}

void AddExitHook(std::function<void()> fn) {
  ExitState& s = State();
  std::call_once(s.atexit_once, [] { std::atexit(RunExitHooks); });
  std::lock_guard lock(s.mu);
  s.hooks.push_back(std::move(fn));
}

void Exit(int status) {
  RunExitHooks();
  std::fflush(nullptr);
  std::_Exit(status);
}

void Panic(std::string_view text) {
  const std::string stack = CurrentStackText();
  RunExitFunctionOnce(stack);
  WriteStderr("panic: " + std::string(text) + "\n\n" + stack);
  std::fflush(nullptr);
  std::_Exit(kPanicStatus);
}

}  // namespace hooks
