// The machine identity reader, in the order of its steps: directory, file
// path, record, owner.
#include "security/prodid/drelk.h"

#include <utility>

#include "base/flag/flag.h"
#include "core/component.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/schema/schema_names.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "logs/proto/security/prodid/core/machine_identity_schema.h"

namespace drelk {
namespace {

// The package-private path type: the directory given in the PathSpec.
constexpr PathType customPath = 2;
// Joined to the user name without further separator, so the slash belongs here; user "u" becomes
// "wendriluser/u".
constexpr char kOwnerPrefix[] = "wendriluser/";

// Both pointers are null until InitDrelk runs. They then point at the flags' own storage, so a
// value set later is seen by the next dirPath call.
std::string* live_dir_flag = nullptr;
std::string* staging_dir_flag = nullptr;

// Go-style path join: an empty directory leaves the bare file name.
std::string joinPath(std::string_view dir, std::string_view file) {
  // Without this return an empty directory would give "/machine_identity.pb", a file in the root
  // instead of the working directory. A doubled slash, as from "/a/b/", is left to CleanPath.
  if (dir.empty()) return core::CleanPath(file);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return core::CleanPath(joined);
}

}  // namespace

PathSpec PathSpec::Custom(std::string dir) {
  PathSpec spec(customPath);
  spec.customPath_ = std::move(dir);
  return spec;
}

PathSpec PathSpec::WithPathTypeForTesting(PathType type) { return PathSpec(type); }

// Calls InitDrelk itself, so a PathSpec works before any explicit initialization and the flag
// pointers are set before they are dereferenced. The result is a copy of the directory as it
// stands at this call.
core::Result<std::string> PathSpec::dirPath() const {
  InitDrelk();
  switch (pathType_) {
    case LivePath:
      return *live_dir_flag;
    case StagingPath:
      return *staging_dir_flag;
    case customPath:
      return customPath_;
    // Reached by a path type outside 0 to 2, such as 7; the constructor accepts any number, so the
    // check happens here, at use.
    default:
      return core::New("bad PathSpec: set customPath or set pathType to one of {LivePath, StagingPath}");
  }
}

core::Result<std::string> PathSpec::FilePath(FileType file) const {
  core::Result<std::string> dir = dirPath();
  if (!dir.ok()) return core::Errorf("failed to convert PathSpec to directory path: %v", dir.error().Message());
  return joinPath(*dir, file);
}

// Any failed step ends the read, and a record is returned only when it parsed and has all its
// required fields. The caller owns it.
core::Result<std::unique_ptr<security_prodid::VelmorMachineIdentityProto>> Proto(const PathSpec& spec) {
  core::Result<std::string> path = spec.FilePath(MachineIdentityFile);
  if (!path.ok()) return core::Errorf("failed to convert PathSpec to proto file path: %v", path.error().Message());
  core::Result<std::string> bytes = core::ReadFile(*path);
  // Passed on without a prefix, as the read error already names the operation and the path.
  if (!bytes.ok()) return bytes.error();
  auto record = std::make_unique<security_prodid::VelmorMachineIdentityProto>();
  // The partial parse, then the check of required fields: the complete parse
  // would report a missing field with a message of the library's own.
  if (!record->ParsePartialFromString(*bytes)) {
    return core::Errorf("cannot decode %s", record->GetDescriptor()->full_name());
  }
  // The partial parse accepts absent required fields, so this check must follow it. The error
  // lists them by path, for instance owner.wendril_user.user_name.
  if (!record->IsInitialized()) {
    return core::Errorf("cannot decode %s: missing required fields: %s", record->GetDescriptor()->full_name(),
                        record->InitializationErrorString());
  }
  return record;
}

// A null record and one without an owner give the same error. The scope decides before the user
// name is read; with scope WENDRIL_USER but no wendril_user set, the name is empty and the result
// is the bare prefix.
core::Result<std::string> Owner(const security_prodid::VelmorMachineIdentityProto* record) {
  if (record == nullptr || !record->has_owner()) return core::New("missing owner in machine identity proto");
  const security::credentials::PrincipalProto& owner = record->owner();
  if (owner.scope() != security::credentials::PrincipalProto::WENDRIL_USER) {
    return core::New("invalid DRELK owner: " + core::schema::EnumValueName(owner.scope()));
  }
  return kOwnerPrefix + owner.wendril_user().user_name();
}

core::Result<std::string> PathSpec::Owner() const {
  core::Result<std::unique_ptr<security_prodid::VelmorMachineIdentityProto>> record = Proto(*this);
  if (!record.ok()) return core::Errorf("failed to get proto for DRELK path: %v", record.error().Message());
  // Qualified because plain Owner would find this member function first. The record stays owned
  // here for the call, and the returned string does not refer to it.
  return drelk::Owner(record->get());
}

void InitDrelk() {
  // dirPath enters here on every call, so the body has to tolerate repeated entry. The flag
  // component is initialized before the two flags are declared.
  PRENDIX_COMPONENT_INIT("security/prodid") {
    flag::InitFlag();
    security_prodid::InitMachineIdentitySchema();
    live_dir_flag = &flag::String("live_velmor_machine_identity_dir", "/etc/velmormachineidentity/live",
                                  "Canonical absolute path of live (see the machine identity guide) files directory. "
                                  "The live directory is where the machine's current Velmor Machine Identity files "
                                  "are.");
    staging_dir_flag =
        &flag::String("staging_velmor_machine_identity_dir", "/etc/velmormachineidentity/staging",
                      "Canonical absolute path of staging (see the machine identity guide) files directory. The "
                      "staging directory is where the machine's new Velmor Machine Identity files should be written "
                      "to.");
  };
}

}  // namespace drelk
