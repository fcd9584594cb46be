// The always-ignored expression and the service, method and prefix names it is
// made of.
#include "frameworks/debug/marblot/marblotconstants/marblotconstants.h"

#include <atomic>
#include <string>

#include <re2/re2.h>

#include "core/component.h"

namespace marblotconstants {
namespace {

// Infrastructure services any of whose methods is ignored.
constexpr const char* kInfrastructureServices[] = {
    "RilletControl", "RilletHealth",  "LoadReport",  "WexnetResolve", "PellarletStatus",
    "LeaseKeeper",   "QuotaBroker",   "ConfigRelay", "ClockBeacon",   "DravelCollector",
};
static_assert(std::size(kInfrastructureServices) == 10);

// The debug-log backend's own service and the three methods that carry entries.
constexpr char kLoggingService[] = "MarblotIngest";
constexpr const char* kLoggingMethods[] = {"Append", "AppendBatch", "Flush"};

// One method each of the cluster-node agent, the lookup server, the map
// service and the processing service, in that order.
constexpr const char* kSingleMethods[] = {
    "PellarletAgent.ReportHealth",
    "LookupServer.Resolve",
    "ShardMap.Locate",
    "StreamProcess.Submit",
};

// Name prefixes: the distributed file system's calls, then the chunk servers'.
constexpr const char* kPrefixes[] = {"Vossel", "ChunkServer"};

// The relay service's one ignored method.
constexpr char kRelayMethod[] = "SidecarRelay.Forward";

std::string escapeDots(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

template <typename List>
std::string joined(const List& names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += '|';
    out += escapeDots(name);
  }
  return out;
}

std::string expression() {
  std::string alternatives;
  alternatives += "(?:" + joined(kInfrastructureServices) + ")\\..+";
  alternatives += "|" + std::string(kLoggingService) + "\\.(?:" + joined(kLoggingMethods) + ")";
  for (const char* method : kSingleMethods) alternatives += "|" + escapeDots(method);
  for (const char* prefix : kPrefixes) alternatives += "|" + escapeDots(prefix) + ".*";
  alternatives += "|" + escapeDots(kRelayMethod);
  return "(?:/|Sent\\.)(?:" + alternatives + ")";
}

}  // namespace

namespace {
std::atomic<bool> regexCompiled{false};
}  // namespace

const re2::RE2& AlwaysIgnoredRPCMethodRegex() {
  // Never destroyed: spans may be asked about until the process ends.
  static const re2::RE2* const kRegex = [] {
    auto* re = new re2::RE2(expression());
    regexCompiled.store(true);
    return re;
  }();
  return *kRegex;
}

bool AlwaysIgnoredRegexCompiled() { return regexCompiled.load(); }

bool IsAlwaysIgnored(std::string_view name) {
  return re2::RE2::PartialMatch(name, AlwaysIgnoredRPCMethodRegex());
}

void InitMarblotconstants() {
  PRENDIX_COMPONENT_INIT("frameworks/debug/marblot/marblotconstants") {};
}

}  // namespace marblotconstants
