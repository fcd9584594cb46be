// The process-wide label access list that debug pages consult before they
// answer. Only the pass-through list is built in: it allows every request and
// warns once that no real list is part of the program.
#pragma once

#include <mutex>
#include <string_view>

#include "core/error.h"

namespace help {
struct Request;
}

namespace aclreg {

class LabelACLInterface {
 public:
  virtual ~LabelACLInterface() = default;
  // None when `principal` may access what `label` guards, else the refusal.
  virtual core::Error CheckAccess(std::string_view principal, std::string_view label) = 0;
  // The same for the requester of `request`.
  virtual core::Error CheckAccessHTTP(const help::Request& request, std::string_view label) = 0;
};

// Allows everything; the first call of either check writes one WARNING.
class nullLabelACL final : public LabelACLInterface {
 public:
  core::Error CheckAccess(std::string_view principal, std::string_view label) override;
  core::Error CheckAccessHTTP(const help::Request& request, std::string_view label) override;

 private:
  void warnOnce();
  std::once_flag warned_;
};

// The list in force; a nullLabelACL unless one was installed.
LabelACLInterface& LabelACL();
// Installs `acl` (which must outlive its use) and returns the previous list.
// Done during static initialisation, or by tests.
LabelACLInterface& SetLabelACL(LabelACLInterface& acl);

}  // namespace aclreg
