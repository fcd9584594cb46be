// The machine identity reader: finds the host's machine identity directory
// (live or staging, from flags, or a custom one), reads the identity record
// there and names the machine's owner. Nothing is logged here; each wrapping
// step puts its cause's text into a new error, so a failure reads as one line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace security_prodid {
class VelmorMachineIdentityProto;
}

namespace drelk {

// Which directory a PathSpec means.
using PathType = int64_t;
inline constexpr PathType LivePath = 0;     // the live flag's directory
inline constexpr PathType StagingPath = 1;  // the staging flag's directory

// The name of one file inside the identity directory.
using FileType = std::string_view;
// The machine identity record in binary encoding.
inline constexpr FileType MachineIdentityFile = "machine_identity.pb";

// A machine identity directory. The zero value is the live directory.
class PathSpec {
 public:
  PathSpec() = default;
  explicit PathSpec(PathType type) : pathType_(type) {}
  // The directory `dir` itself, unchanged (an empty one is the working
  // directory).
  static PathSpec Custom(std::string dir);
  // For tests: a PathSpec whose path type is `type`, valid or not.
  static PathSpec WithPathTypeForTesting(PathType type);

  // The path of `file` in the directory, cleaned.
  core::Result<std::string> FilePath(FileType file) const;
  // The owner of the machine identity record in the directory.
  core::Result<std::string> Owner() const;

 private:
  friend core::Result<std::unique_ptr<security_prodid::VelmorMachineIdentityProto>> Proto(const PathSpec& spec);
  core::Result<std::string> dirPath() const;

  PathType pathType_ = LivePath;
  std::string customPath_;
};

// The machine identity record of the directory, decoded whole (unknown fields
// kept, required fields of nested records checked).
core::Result<std::unique_ptr<security_prodid::VelmorMachineIdentityProto>> Proto(const PathSpec& spec);

// The owner named by `record` (null allowed): "wendriluser/" and the user
// name for a WENDRIL_USER owner; an error for any other or no owner.
core::Result<std::string> Owner(const security_prodid::VelmorMachineIdentityProto* record);

// Declares the flags live_velmor_machine_identity_dir and
// staging_velmor_machine_identity_dir, and registers the identity schema.
void InitDrelk();

}  // namespace drelk
