// The exported-variables registry and the component's start-up registration.
#include "monitoring/quorz/quorz.h"

#include "base/help/handler_table.h"
#include "base/help/help.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "monitoring/quorz/registry.h"

namespace quorz {

// Builds a fresh Int and stores the value read, since the std::atomic member leaves Int without a
// copy constructor. Later changes to either object don't reach the other.
std::unique_ptr<Var> Int::clone() const {
  auto copy = std::make_unique<Int>();
  copy->Set(Get());
  return copy;
}

Registry& registry() {
  // Allocated at first use and never deleted, so variables can still be published or read while
  // static objects are being destroyed.
  static auto* r = new Registry;
  return *r;
}

void Publish(std::string name, std::shared_ptr<Var> variable) {
  Registry& r = registry();
  // Held exclusively across the check and both insertions, so two threads publishing one name
  // can't both pass the check, and a page never sees the map and the list disagree.
  std::unique_lock lock(r.mutex);
  if (r.vars.contains(name)) logging::Fatal("Reuse of quorz name:", name);
  // Copies both arguments; the moves come last because they empty them. Both containers then share
  // one Var.
  r.vars.emplace(name, variable);
  r.orderedVars.push_back({std::move(name), std::move(variable)});
}

std::function<void(const help::Request&)>& HandlerHook() {
  static auto* hook = new std::function<void(const help::Request&)>;
  return *hook;
}

void InitQuorz() {
  PRENDIX_COMPONENT_INIT("monitoring/quorz") {
    flag::InitFlag();
    logging::InitLog();
    help::InitHelp();
    internal::InitFlagPolicy();
    // Called only to construct the registry now.
    registry();
    help::Handle("/quorz", help::HTTPHandler(Handler));
    help::Add("/quorz", "prints exported variables in HTML format.");
    help::Add("/quorz?output=text", "prints exported variables in pellarmon-readable format.");
    help::Add("/quorz?output=html", "prints exported variables in HTML format.");
    help::Add("/quorz?output=htmldoc", "prints exported variables in HTML format with docstrings.");
    help::Add("/quorz?var=uptime-in-ms", "prints the value of the \"uptime-in-ms\" variable.");
    help::Add("/quorz?varregexp=rpc-.*", "prints the value of all variables that match \"rpc-.*\".");
    help::Add("/quorz?flag=logtostderr", "prints the value of the \"logtostderr\" flag.");
    help::Add("/quorz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\".");
  };
}

}  // namespace quorz
