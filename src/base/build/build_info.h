// Build information: the values stamped into the executable at link time
// (with their defaults for an unstamped build), and the texts made of them:
// build time, client description, build summary and the linker build ID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace build {

// The 25 stamped values, trimmed, empty ones replaced by their defaults.
struct BuildValues {
  std::string build_info;                 // _BUILD_INFO
  std::string build_tool;                 // _BUILD_TOOL
  std::string build_directory;            // _BUILD_DIRECTORY
  std::string build_hostname;             // _BUILD_HOSTNAME
  std::string build_embed_label;          // _BUILD_EMBED_LABEL
  std::string build_client;               // _BUILD_CLIENT
  std::string build_timestamp;            // _BUILD_TIMESTAMP
  std::string build_changelist;           // _BUILD_CHANGELIST
  std::string build_client_mint_status;   // _BUILD_CLIENT_MINT_STATUS
  std::string build_depot_path;           // _BUILD_DEPOT_PATH
  std::string build_target;               // _BUILD_TARGET
  std::string build_compiler;             // _BUILD_COMPILER
  std::string build_id;                   // _BUILD_ID
  std::string build_pgo_profile;          // _BUILD_PGO_PROFILE
  std::string build_proto_ofs_overrides;  // _BUILD_PROTO_OFS_OVERRIDES
  std::string build_fdo_type;             // _BUILD_FDO_TYPE
  std::string build_toolchain;            // _BUILD_TOOLCHAIN
  std::string build_experiment;           // _BUILD_EXPERIMENT
  std::string lomvar_snapshot;            // _LOMVAR_SNAPSHOT
  std::string lomvar_user;                // _LOMVAR_USER
  std::string lomvar_workspace_id;        // _LOMVAR_WORKSPACE_ID
  std::string lomvar_workspace_name;      // _LOMVAR_WORKSPACE_NAME
  std::string source_uri;                 // _SOURCE_URI
  std::string verifiable;                 // _VERIFIABLE
  std::string build_baseline_changelist;  // _BUILD_BASELINE_CHANGELIST
};

// The raw stamped texts in the order of BuildValues.
struct StampedTexts {
  const char* texts[25];
};
// Trims each text and puts the default in place of an empty one.
BuildValues Normalize(const StampedTexts& stamped);

// The values of this executable, normalised once.
const BuildValues& Values();
// Replaces the values (for tests); returns the previous ones.
BuildValues ReplaceValuesForTest(BuildValues v);

inline constexpr const char* kOS = "linux";
inline constexpr const char* kArch = "amd64";
inline constexpr const char* kCompilerName = "gcc";
// The compiler's version text, e.g. "12.2.0".
std::string CompilerVersion();

// _BUILD_TIMESTAMP in seconds since the Unix epoch (0 when not a number).
int64_t TimeSeconds();
core::Time Time();
// The build time in "America/Los_Angeles" (the local zone when its data is
// missing), as "Jan _2 2006 15:04:05 -0700".
std::string TimePST();
int64_t CL();
int64_t BaselineCL();
// "mint", "modified" or "unknown".
std::string ClientStatus();

struct LOMVARClient {
  std::string user;
  std::string workspace_id;
  std::string workspace_name;
  std::string snapshot;
};
// The workspace values; the error is "no LOMVAR information available" when
// the snapshot is "unknown" (the record is filled all the same).
LOMVARClient LOMVAR(core::Error* err);

std::string ClientInfo();
// The multi-line build summary, each line starting with `prefix`.
std::string Summary(std::string_view prefix);

// The GNU build-id note of the running executable; no bytes and no error
// when it has none.
core::Result<std::vector<uint8_t>> LinkerBuildID();
// The same for the ELF file at `path`.
core::Result<std::vector<uint8_t>> BuildIDOf(const std::string& path);

// Brings up the component (normalises the values).
void InitBuild();

}  // namespace build
