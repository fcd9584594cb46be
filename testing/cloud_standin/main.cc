// The cloud stand-in's command line: loads the state file, starts every service
// on loopback port 0, writes the chosen ports, and serves until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/format.h"
#include "standin.h"

namespace {

// Sets a wrong command line apart from a failure to load or start, which exits with EXIT_FAILURE.
constexpr int kUsageStatus = 2;

constexpr const char* kUsage =
    "usage: cloud_standin --state=FILE --ports_file=FILE [--request_log=FILE] [--faults=FILE]\n"
    "                     [--tls_cert=PEM --tls_key=PEM] [--key_enable_polls=N] [--page_size=N]\n";

// Arguments that are not given leave the defaults of StandinConfig in place.
struct CommandLine {
  std::string state_file;
  std::string ports_file;
  standin::StandinConfig config;
};

// Takes a whole decimal number from 0 to 1000000 and leaves out untouched otherwise. "12x" fails
// because parsing stops at the x, and a number too large for long is clamped by strtol and then
// fails the upper limit.
bool ReadCount(const std::string& text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Reads "--name=value" arguments; false (with a message) on anything else.
bool Parse(int argc, char** argv, CommandLine& cl) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Splits at the first equals sign, so a value may contain more of them. Without one, the whole
    // argument becomes the name and the value is empty.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    // A count that ReadCount refuses makes its branch fail, so the argument falls through to the
    // error at the end. Zero is accepted for --key_enable_polls but not for --page_size.
    int count = 0;
    if (name == "--state")
      cl.state_file = value;
    else if (name == "--ports_file")
      cl.ports_file = value;
    else if (name == "--request_log")
      cl.config.request_log = value;
    else if (name == "--faults")
      cl.config.fault_file = value;
    else if (name == "--tls_cert")
      cl.config.tls_cert = value;
    else if (name == "--tls_key")
      cl.config.tls_key = value;
    else if (name == "--key_enable_polls" && ReadCount(value, count))
      cl.config.options.key_enable_polls = count;
    else if (name == "--page_size" && ReadCount(value, count) && count > 0)
      cl.config.options.page_size = count;
    else {
      std::fprintf(stderr, "cloud_standin: bad argument %s\n", core::Quote(arg).c_str());
      return false;
    }
  }
  // An argument such as "--state=" counts as missing too, because the text is what is tested.
  if (cl.state_file.empty() || cl.ports_file.empty()) {
    std::fprintf(stderr, "cloud_standin: --state and --ports_file are required\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (!Parse(argc, argv, cl)) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  // A client that hangs up mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Block the stop signals in every thread the servers start; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so this must come before Start.
  // Sigwait below also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = standin::LoadStateFile(cl.state_file);
  if (!state.ok()) {
    std::fprintf(stderr, "cloud_standin: %s\n", state.error().Message().c_str());
    return EXIT_FAILURE;
  }
  auto server = standin::Standin::Start(std::move(*state), cl.config);
  if (!server.ok()) {
    std::fprintf(stderr, "cloud_standin: %s\n", server.error().Message().c_str());
    return EXIT_FAILURE;
  }
  // Written once Start has succeeded, because the ports are not known before the server has them.
  if (core::Error err = standin::WriteFileAtomically(cl.ports_file, (*server)->PortsText())) {
    std::fprintf(stderr, "cloud_standin: %s\n", err.Message().c_str());
    return EXIT_FAILURE;
  }
  int signal = 0;
  // Takes the signal as an ordinary return value, so Stop runs in normal code and not in a signal
  // handler. A stop signal that came during startup is still pending and is taken here at once.
  sigwait(&stop_signals, &signal);
  (*server)->Stop();
  return EXIT_SUCCESS;
}
