// The run order of prendix: start-up, home directory, log file, environment,
// clients, default project, settings, the checks before the first write, the
// three cloud steps, the summary.
#include "offline/customer_onboard/prendix/setup/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/flag/flag.h"
#include "base/hooks/process_exit.h"
#include "base/velmor/init.h"
#include "cloud/cloud.h"
#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "offline/customer_onboard/prendix/output/output.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "offline/customer_onboard/prendix/perm/grants.h"
#include "offline/customer_onboard/prendix/perm/interact.h"
#include "offline/customer_onboard/prendix/setup/appliance_client.h"
#include "offline/customer_onboard/prendix/setup/default_project.h"
#include "offline/customer_onboard/prendix/setup/prewrite_checks.h"
#include "offline/customer_onboard/prendix/setup/settings.h"
#include "offline/customer_onboard/prendix/setup/steps.h"
#include "offline/customer_onboard/prendix/setup/tool_flags.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/file/file.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"

namespace prendix {
namespace {

// Carries one run from process start to exit status. Main first checks the environment word, the
// flag values and the appliance account's project, then has BuildServices fill one Services
// record. The settings come either from the dialogue or from the flags plus the appliance order,
// and both ways end in one perm::Flags record that must pass CheckBeforeFirstWrite before Run gets
// it. The helpers hand errors back as core::Error, and Main passes a failure of these steps to
// Panic, which ends the process, so no later step works with a half-filled record.
template <typename T>
std::shared_ptr<T> Shared(T&& value) {
  return std::make_shared<T>(std::move(value));
}

// Leftover words after the flags would otherwise be ignored silently (and with
// them every later flag): refuse them as a malformed command line.
void RefuseLeftoverArguments() {
  // A bare value after a boolean flag ends up here: with "-export_session false -session_id=x" the
  // word "false" is the first leftover, and the session ID after it is never read.
  const auto& rest = flag::Args();
  if (rest.empty()) return;
  flag::CommandLine().Write(core::Sprintf("unexpected argument %q: flags must come before any other argument, "
                                          "and a boolean flag takes its value as -flag=value\n",
                                          rest.front()));
  // Status 2 marks a malformed command line; Panic uses 1 for failures of the run itself.
  hooks::Exit(2);
}

}  // namespace

// Fills `out` one client at a time and stops at the first failure, so after an error the clients
// made earlier are set and the later ones are not.
core::Error BuildServices(const core::Context& ctx, const std::string& env, Services& out,
                          std::function<void()>& cleanup) {
  // One token source for the six cloud clients: the run exchanges its
  // credentials once instead of once per client.
  auto tokens = cloud::FindDefaultCredentials(cloud::DefaultEndpoints(), {std::string(cloud::kCloudPlatformScope)},
                                              std::make_shared<cloud::HttpTransport>());
  if (!tokens.ok()) return tokens.error();
  cloud::ClientOptions options;
  options.token_source = *tokens;

  auto vcs = cloud::storage::Client::New(options);
  if (!vcs.ok()) return vcs.error();
  out.client.VCS = Shared(std::move(*vcs));
  auto kms = cloud::kms::Client::New(ctx, options);
  if (!kms.ok()) {
    // The key management client does not exist yet, so this clean-up closes object storage alone.
    // The capture copies out.client as it is now; clients set later are not in the copy.
    cleanup = [c = out.client] { c.VCS->Close(); };
    return kms.error();
  }
  out.client.KMS = std::shared_ptr<cloud::kms::Client>(std::move(*kms));
  // Replaces any earlier clean-up once both closable clients are open. It is set before the
  // remaining clients are built, so an error return further down still leaves the caller with both
  // to close.
  cleanup = [c = out.client] {
    c.VCS->Close();
    c.KMS->Close();
  };
  auto is = cloud::iam::Service::New(options);
  if (!is.ok()) return is.error();
  out.client.IS = Shared(std::move(*is));
  auto cs = cloud::resourcemanager::Service::New(options);
  if (!cs.ok()) return cs.error();
  out.client.CS = Shared(std::move(*cs));
  auto ss = cloud::serviceusage::Service::New(options);
  if (!ss.ok()) return ss.error();
  out.client.SS = Shared(std::move(*ss));
  // A copy, so that the explicit scope applies to the transfer client alone and leaves the shared
  // options as they were.
  cloud::ClientOptions sts_options = options;
  sts_options.scopes = {std::string(cloud::kCloudPlatformScope)};
  auto sts = cloud::storagetransfer::Service::New(sts_options);
  if (!sts.ok()) return sts.error();
  out.client.STS = Shared(std::move(*sts));
  // The appliance API client takes its endpoint from the environment and does not get the shared
  // ClientOptions. The result of EnvToAddr is dereferenced without a test, so `env` must be a word
  // it knows; Main lets only dev, staging and prod through.
  auto la = goclient_v1alpha1::NewService(ctx, {goclient_v1alpha1::WithEndpoint(*EnvToAddr(env))});
  if (!la.ok()) return la.error();
  out.LA = std::shared_ptr<goclient_v1alpha1::Service>(std::move(*la));
  return core::Error();
}

// Each step needs the one before it: the grants and the summary both read the result of
// CreateResources. The first error ends the sequence, and Run itself undoes nothing that earlier
// steps made.
core::Error Run(const core::Context& ctx, const perm::Flags& flags, const Services& services,
                const std::string& project, const std::string& key_location, const std::string& sa_project,
                const std::string& home, const std::string& env) {
  if (core::Error err = EnableAPIs(ctx, flags, services.client, project)) return err;
  auto res = CreateResources(ctx, flags, services.client, project, key_location);
  if (!res.ok()) return res.error();
  if (core::Error err = GrantPermissions(ctx, flags, services.client, *res, project, sa_project, env)) return err;
  auto summary = output::FormatOutput(flags, *res, project);
  if (!summary.ok()) return core::Errorf("formatting output: %v", summary.error());
  // For home "/home/u" and session ID "abc" this gives "/home/u/abc-output.txt".
  // CheckSettingsSoFar refuses "/" in a session ID, which keeps the file directly in the home
  // directory.
  const std::string path = core::CleanPath(home + "/" + core::Sprintf("%s-output.txt", flags.SessionID));
  // Shown before it is saved: a summary file that cannot be written must not
  // take the summary of a finished setup with it. The summary escaped its
  // values itself (output::FormatOutput).
  perm::WriteStdout(*summary + "\n");
  // A failed save ends the run with an error although the cloud steps are done, and the completion
  // line below is then not logged.
  if (core::Error err = file::FromStr(*summary, path)) return core::Errorf("saving data on path: %v", err);
  extlog::Info("Cloud setup is completed", {{"Output", *summary}, {"Output logs", path}});
  return core::Error();
}

// Reports on two ways, progress output first, because Main also calls this before the log file is
// open. Callers rely on it not returning: they dereference results right after the check.
void Panic(const core::Error& err) {
  perm::Progress("\nError: %v\n", err);
  extlog::Error("Operation could not be completed", {{"error", err}});
  hooks::Exit(1);
}

int Main(int argc, char** argv) {
  // The run never dies of its own output: a closed standard output is a failed
  // write (recorded, status 1 at the end), not a signal between two steps.
  std::signal(SIGPIPE, SIG_IGN);
  InitProgram();
  velmor::Init(argc, argv);
  RefuseLeftoverArguments();
  // A reference, not a copy: the resolved sa_project stored further down changes the record that
  // Flags() handed out.
  ToolFlags& tool = Flags();

  const char* home_env = std::getenv("HOME");
  // An empty HOME is refused like an unset one; it would turn the log path into "/prendix.log".
  if (!home_env || !*home_env) Panic(core::Errorf("home directory: %v", "$HOME is not defined"));
  const std::string home = home_env;

  auto closer = extlog::OutputToFile(core::Sprintf("%s/prendix.log", home));
  if (!closer.ok()) {
    perm::Progress("\nUnable to initialize log file.");
    Panic(closer.error());
  }

  if (tool.env != "dev" && tool.env != "staging" && tool.env != "prod") {
    Panic(core::New("invalid --env. Possible values: dev, staging or prod"));
  }
  // The dialogue starts from an empty perm::Flags and is not given these flag values, so they are
  // checked in the other mode only.
  if (!tool.interactive_mode) {
    if (core::Error err = CheckFlagValues(tool)) Panic(err);
  }
  // The project is resolved before it is checked, so a value that comes from the environment's
  // choice passes the same three tests as one given by flag.
  const std::string sa_project = ApplianceAccountProject(tool.sa_project, tool.env);
  if (core::Error err = CheckText("sa_project", sa_project)) Panic(err);
  if (core::Error err = CheckAccountDomain(sa_project, cloud::DefaultEndpoints().service_account_domain)) Panic(err);
  if (core::Error err = CheckApplianceAccountProject(sa_project)) Panic(err);
  tool.sa_project = sa_project;

  const core::Context ctx = core::Context::Background();
  Services services;
  std::function<void()> cleanup;
  core::Error built = BuildServices(ctx, tool.env, services, cleanup);
  if (built) Panic(built);

  auto project = DefaultProjectID();
  if (!project.ok()) Panic(project.error());

  extlog::Info("Interaction mode", {{"mode", tool.interactive_mode}});
  const RunPlace place{*project, sa_project, tool.env};
  perm::Flags flags;
  // Stays false without the dialogue, so an existing key given by flag or order has to name a key
  // version.
  bool key_version_to_make = false;
  if (tool.interactive_mode) {
    // The first callback reads the appliance order into the settings; the second checks what is
    // filled so far, including the account made from the session ID.
    auto answered = perm::Interact(
        ctx, services.client, *project, tool.env, perm::Flags(),
        [&](perm::Flags& f) { return InitFlags(ctx, *services.LA, f); },
        [&](const perm::Flags& f) {
          if (core::Error err = CheckSettingsSoFar(f)) return err;
          return CheckApplianceAccount(f, sa_project, tool.env);
        });
    if (!answered.ok()) Panic(answered.error());
    flags = std::move(answered->flags);
    key_version_to_make = answered->key_version_to_make;
    // The same order is refused without questions; it must not pass with them.
    if (flags.ExportSession && flags.UseVMEK) Panic(core::New("cannot use VMEK with export session"));
  } else {
    if (core::Error err = CheckAddressFlags(tool)) Panic(err);
    if (!tool.appliance_name.empty()) {
      if (core::Error err = CheckOrderProject(tool.appliance_name, *project)) Panic(err);
    }
    flags = FlagsFromCommandLine(tool);
    core::Error err = InitNonInteractiveMode(
        tool, [&](perm::Flags& f) { return InitFlags(ctx, *services.LA, f); }, flags);
    if (err) Panic(err);
    // Judged after flags and order are merged, since a bucket or key missing from the flags may
    // have come from the order.
    if (core::Error check = CheckFlags(flags)) Panic(check);
  }
  const SettingsFrom from = tool.interactive_mode ? SettingsFrom::kDialogue : SettingsFrom::kFlags;
  if (core::Error err = CheckBeforeFirstWrite(ctx, flags, key_version_to_make, services.client, place, from)) {
    Panic(err);
  }
  extlog::Info("User input", {{"obj", extlog::Value::Record([&] { return flags.LogText(); })}});

  if (core::Error err = Run(ctx, flags, services, *project, flags.CreateKMSLoc, sa_project, home, tool.env)) {
    Panic(err);
  }

  // End-of-run steps: clients, the last line, the log file.
  if (cleanup) cleanup();
  extlog::Info("Exited application.");
  // The closing error goes to progress output because the log file is what failed. It does not
  // change the exit status.
  if (core::Error err = (*closer)()) perm::Progress("\nFailed to close the log file: %v", err);
  return perm::StdoutFailed() ? 1 : 0;
}

}  // namespace prendix
