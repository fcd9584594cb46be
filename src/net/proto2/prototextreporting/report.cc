// The report of a parse that met the debug-output marker, and its task.
#include <thread>

#include "base/log/stack.h"
#include "net/proto2/prototextreporting/prototextreporting.h"

namespace prototextreporting {
namespace {

constexpr std::string_view kReportKind = "DEBUG_TEXT_FORMAT_PARSED";
constexpr std::string_view kLanguage = "cpp";

}  // namespace

std::string ReportText(std::string_view top_type, std::string_view inner_type, std::string_view field,
                       std::string_view stack) {
  std::string text(kReportKind);
  text += ": language=";
  text += kLanguage;
  text += " mt=";
  text += top_type;
  text += " it=";
  text += inner_type;
  text += " fn=";
  text += field;
  text += " st=";
  // The stack goes last because it can hold spaces and newlines of its own; the short parts stay
  // readable in front of it.
  text += stack;
  return text;
}

core::Replaceable<void(std::function<void()>)>& StartTaskOp() {
  // Allocated once and never deleted, so the reference stays valid even while the process is
  // shutting down.
  static auto* op = new core::Replaceable<void(std::function<void()>)>(
      [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  return *op;
}

void ReportStackTrace(const std::vector<std::string>& paths, std::string_view top_type, std::string_view inner_type,
                      std::string_view field) {
  // Must run on the calling thread: inside the task, the stack would be the task's own. The
  // finished text also owns its characters, so the task does not depend on the caller's views.
  std::string text = ReportText(top_type, inner_type, field, logging::CallerText(1));
  StartTaskOp()([paths, text = std::move(text)] {
    core::Result<SyslogWriter> writer = connectSyslogServer(paths);
    if (!writer.ok()) return;
    static_cast<void>(writer->Write(text));
  });
}

}  // namespace prototextreporting
