// The entry of prendix: one sequential run from process start to exit status.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "offline/customer_onboard/prendix/perm/settings.h"
#include "qrfe/api/goclient_v1alpha1/service.h"

namespace prendix {

// The run's clients: the six cloud handles and the appliance API client.
struct Services {
  perm::Client client;
  std::shared_ptr<goclient_v1alpha1::Service> LA;
};

// Builds the clients in order; the clean-up (closing object storage, then key
// management) is returned whenever one was opened, also with an error.
core::Error BuildServices(const core::Context& ctx, const std::string& env, Services& out,
                          std::function<void()>& cleanup);

// The three cloud steps, the summary, its file and its printing.
core::Error Run(const core::Context& ctx, const perm::Flags& flags, const Services& services,
                const std::string& project, const std::string& key_location, const std::string& sa_project,
                const std::string& home, const std::string& env);

// Prints and logs the error, then ends the process with status 1 (the runtime's
// exit hooks still run; the end-of-run steps do not).
[[noreturn]] void Panic(const core::Error& err);

// Brings up every component of the program, in dependency order.
void InitProgram();

// The whole run; answers the exit status of a normal end.
int Main(int argc, char** argv);

}  // namespace prendix
