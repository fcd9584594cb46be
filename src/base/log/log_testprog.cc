// A small program with the process log for end-to-end tests: it initialises
// the runtime, then acts on its remaining arguments:
//   info:<text>  error:<text>  fatal:<text>  exit:<text>
//   protobuf-warning:<text>  (a message of the protobuf library's own log)
//   check:<text>  (a failed consistency check of another component)
//   max-size  (prints the rotation size in bytes on standard output)
#include <cstdio>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "base/flag/flag.h"
#include "base/hooks/fatal_message.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "base/velmor/init.h"

int main(int argc, char** argv) {
  logging::InitLog();
  velmor::Init(argc, argv);
  for (const std::string& arg : flag::Args()) {
    const size_t colon = arg.find(':');
    const std::string verb = arg.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : arg.substr(colon + 1);
    if (verb == "info") logging::Info(text);
    if (verb == "error") logging::Error(text);
    if (verb == "fatal") logging::Fatal(text);
    if (verb == "exit") logging::Exit(text);
    if (verb == "protobuf-warning") {
      // The library's own log call, as its logging macro expands.
      google::protobuf::internal::LogFinisher() =
          google::protobuf::internal::LogMessage(google::protobuf::LOGLEVEL_WARNING, __FILE__, __LINE__) << text;
    }
    if (verb == "check") hooks::Fatalf("check failed: %s", text);
    if (verb == "max-size") std::printf("%llu\n", static_cast<unsigned long long>(logging::CurrentSettings().max_size));
  }
  return 0;
}
