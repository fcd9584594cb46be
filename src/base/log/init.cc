// Static initialisation of the process log, in the order the runtime relies
// on: facts and rotation size, flags, sinks and flushing, verbosity flags, the
// standard-error settings, the start-up hook and the exit function.
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "base/build/build_info.h"
#include "base/envbool/envbool.h"
#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "base/hooks/fatal_message.h"
#include "base/hooks/process_exit.h"
#include "base/log/dispatch.h"
#include "base/log/exit_flush.h"
#include "base/log/fatal.h"
#include "base/log/file_sink.h"
#include "base/log/flag_values.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "base/log/startup_record.h"
#include "base/log/stderr_sink.h"
#include "base/log/threshold.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/env.h"

namespace logging {
namespace {

// Sets up the process log: InitLog takes defaults from the environment, binds flags to the shared
// Settings, registers the sinks and installs the start-up, exit and protobuf hooks, in that order.
// The flags write straight into the Settings object that the file sink reads when it handles a
// record. A malformed size or threshold in the environment ends the process during set-up, the
// first by a panic, the second through Exitf.
[[noreturn]] void EnvFailure(const char* name, const std::string& value, const core::Error& err) {
  hooks::Panic(core::Sprintf("log: error parsing %s=%q: %v", name, value, err));
}

// VELMOR_MAX_LOG_MB in bytes.
uint64_t MaxSizeFromEnv() {
  const std::string text = core::Getenv("VELMOR_MAX_LOG_MB");
  // Empty text is no error: it keeps the size already in the settings.
  if (text.empty()) return CurrentSettings().max_size;
  const auto mb = flag::ParseUint(text);
  if (mb.error) EnvFailure("VELMOR_MAX_LOG_MB", text, mb.error);
  return RotationBytes(mb.value);
}

bool BoolFromEnv(const char* name) { return envbool::envBool(name, false, "log"); }

void ThresholdFromEnv() {
  // std::getenv tells an unset variable, which is null and changes nothing, from an empty one,
  // which goes on to the parser.
  const char* text = std::getenv("VELMOR_STDERRTHRESHOLD");
  if (text == nullptr) return;
  auto s = ParseThreshold(text);
  if (!s.ok()) Exitf("Invalid VELMOR_STDERRTHRESHOLD value %q: %v.", text, s.error());
  SetStderrThreshold(*s);
}

bool VelmorInitialized() { return velmor::Initialized(); }

[[noreturn]] void RuntimeExit(int status) { hooks::Exit(status); }

// The protobuf library's own messages become records at their severity.
void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  // Remains INFO for a level outside the four cases.
  Severity severity = Severity::kInfo;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: severity = Severity::kInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: severity = Severity::kWarning; break;
    case google::protobuf::LOGLEVEL_ERROR: severity = Severity::kError; break;
    case google::protobuf::LOGLEVEL_FATAL: severity = Severity::kFatal; break;
  }
  Meta meta;
  // A null pointer cannot be turned into text, so a placeholder name stands in for it.
  meta.file = filename ? filename : "???";
  meta.line = line;
  // Passed as a value and not as the format, so a percent sign in the message, as in "100%d", is
  // not read as a verb.
  const core::FormatArg args[] = {core::FormatArg(message)};
  RecordAt(meta, severity, severity == Severity::kFatal, "%s", args);
  // After a FATAL message the handler does not return to protobuf.
  if (severity == Severity::kFatal) FlushAndAbort();
}

void DeclareFlags() {
  Settings& s = CurrentSettings();
  // VELMOR_LOG_DIR supplies the default of the flag.
  flag::StringVar(s.log_dir, "log_dir", core::Getenv("VELMOR_LOG_DIR"), "If non-empty, write log files in this directory");
  flag::StringVar(s.log_link, "log_link", "", "If non-empty, add symbolic links in this directory to the log files");
  flag::IntVar(s.logbuflevel, "logbuflevel", 0,
               "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; "
               "...). Has limited applicability on non-prod platforms.");
  SetFacts(ReadProcessFacts());
  flag::BoolVar(s.version, "version", false, "print version and build info and exit");
  // From here a FATAL record flushes through the exit token and Exit ends in hooks::Exit, instead
  // of the defaults in fatal.cc.
  SetProcessEnd({&FlushAtExit, &RuntimeExit});
  // Consistency checks of other components become FATAL records; their call
  // site is beyond what the record can name.
  hooks::FatalMessage().Replace([](std::string_view text) { FatalDepthf(1, "%s", text); });
  flag::BoolVar(s.disable_log_to_disk, "disable_log_to_disk", false,
                "Disable logging to local disk (not including binary logging)");
}

void InstallSinks() {
  RegisterTextSink(TheStderrSink());
  RegisterTextSink(TheFileSink());
  // No thread starts here; the first record the sink writes starts it.
  TheFileSink().StartFlushTaskOnFirstWrite();
  // Lets a velmor flush write the log files without waiting for ExitFlush0, which registers the
  // same flush at exit.
  velmor::OnFlush([] { (void)TheFileSink().Flush(); });
}

void DeclareVerbosityFlags() {
  flag::Var(NewLevelValue(), "v", "log level for V logs");
  flag::Var(NewModuleValue(), "vmodule", "comma-separated list of pattern=N settings for file-filtered logging");
  flag::Var(NewTraceLocationsValue(), "log_backtrace_at", "when logging hits line file:N, emit a stack trace");
}

void DeclareStderrFlags() {
  Settings& s = CurrentSettings();
  // Applied before the flag is declared, so the ThresholdValue made below already reads the
  // environment's threshold.
  ThresholdFromEnv();
  // The two environment values are only the defaults of the flags below.
  const bool to_stderr = BoolFromEnv("VELMOR_LOGTOSTDERR");
  const bool also_to_stderr = BoolFromEnv("VELMOR_ALSOLOGTOSTDERR");
  flag::BoolVar(s.logtostderr, "logtostderr", to_stderr, "log to standard error instead of files");
  flag::BoolVar(s.alsologtostderr, "alsologtostderr", also_to_stderr, "log to standard error as well as files");
  flag::Var(NewThresholdValue(), "stderrthreshold", "logs at or above this threshold go to stderr");
}

}  // namespace

void InitLog() {
  PRENDIX_COMPONENT_INIT("base/log") {
    velmor::InitVelmor();
    build::InitBuild();
    SetInitProbe(&VelmorInitialized);
    CurrentSettings().max_size = MaxSizeFromEnv();
    DeclareFlags();
    InstallSinks();
    DeclareVerbosityFlags();
    // Comes after DeclareFlags and InstallSinks, so that an Exitf for a bad threshold finds the
    // sinks registered and the runtime's exit installed.
    DeclareStderrFlags();
    flag::BoolVar(CurrentSettings().silent_init, "silent_init", false, "No log message on initialization");
    // CommandLineArgs is called when the hook runs, not here.
    velmor::RegisterInit([] { RunStartupRecord(CommandLineArgs()); });
    // Panics if the exit function slot is already taken, so nothing may fill it before this step.
    InstallExitFunction();
    // Follows the sink registration, so protobuf's messages have sinks to go to.
    google::protobuf::SetLogHandler(&ProtobufLogHandler);
  };
}

}  // namespace logging
