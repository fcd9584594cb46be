// The setup command's 18 command-line flags and the environment table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace prendix {

// The provider's pages on bucket names and bucket locations, named in the
// flags' usage texts and in errors.
inline constexpr std::string_view kBucketNamingDoc = "https://cloud.velmor.com/storage/docs/buckets#naming";
inline constexpr std::string_view kBucketLocationDoc = "https://cloud.velmor.com/storage/docs/locations";

// The flag variables, declared on the process-wide flag set by InitToolFlags.
struct ToolFlags {
  bool interactive_mode = true;
  std::string appliance_name;
  std::string session_id;
  std::string existing_bucket_name;
  std::string create_bucket_name;
  std::string create_bucket_loc = "US";
  std::string object_prefix;
  std::string existing_key_path;
  bool create_new_cmek = false;
  std::string create_kms_loc = "global";
  bool use_vmek = false;
  std::string appliance_type = "online";
  std::string existing_customer_sa;
  std::string sa_project;
  std::string tenant_rvxp_p4sa;
  std::string existing_corvane_sa;
  std::string env = "prod";
  bool export_session = false;
};

// The process's flag values (defaults until the command line is parsed).
ToolFlags& Flags();

// Declares the 18 flags, in their order, as flags of the main component.
void InitToolFlags();

// The appliance ordering API's base address for an environment name ("dev",
// "staging", "prod"); none for any other name.
std::optional<std::string> EnvToAddr(std::string_view env);

// The project holding the appliance's own service account: `sa_project` when
// given, otherwise the environment's project.
std::string ApplianceAccountProject(std::string_view sa_project, std::string_view env);

}  // namespace prendix
