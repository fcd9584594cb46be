// Code spaces: each names its codes and maps them onto the canonical codes. The
// process-wide registry finds a space by name; the canonical space "generic"
// registers itself when the status component initialises.
#pragma once

#include <string>
#include <string_view>

#include "util/status/code.h"

namespace status {

class Status;

class Space {
 public:
  virtual ~Space() = default;
  // The canonical code of a status of this space.
  virtual Code CanonicalCode(const Status& status) const = 0;
  // The text of a code of this space; may be empty.
  virtual std::string CodeText(Code code) const = 0;
  // The registry name.
  virtual std::string Name() const = 0;
};

// A space whose statuses know whether they are temporary or timeouts.
class NetSpace : public Space {
 public:
  virtual bool Temporary(const Status& status) const = 0;
  virtual bool Timeout(const Status& status) const = 0;
};

inline constexpr std::string_view kCanonicalSpaceName = "generic";

// The canonical space: codes are the canonical codes themselves.
const NetSpace& CanonicalSpace();

// Registers `space` (which must live as long as the process) under its Name.
// A name registered twice ends the process.
void RegisterSpace(const Space& space);
// The space registered under `name`, or null.
const Space* FindSpace(std::string_view name);
// As FindSpace; an unregistered name ends the process.
const Space& MustFindSpace(std::string_view name);

}  // namespace status
