// The IAM authorization decisions of one validated security context, guarded
// by one lock, and their copy into an original authority record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "security/authorization/iam/iam_authority_info.pb.h"

namespace security::credentials {
class OriginalAuthority;
}  // namespace security::credentials

namespace iamauthority {

class InfoVector {
 public:
  // Adds one record at the end, under the lock.
  void Append(security_iam::IAMAuthorityInfo record);

  // Serialises each record, in the order added, as a new entry of
  // `oa->iam_authority_info` after the entries it already holds; each call
  // appends all records again. The lock is held for the whole operation. A
  // record that cannot be serialised gives an INTERNAL status error and leaves
  // `oa` exactly as it was. `oa` must not be null.
  core::Error AppendToOriginalAuthority(security::credentials::OriginalAuthority* oa) const;

 private:
  mutable std::mutex mu_;
  std::vector<security_iam::IAMAuthorityInfo> rs_;
};

// The step that serialises one record: the standard binary encoding, failing
// only for a record past the encoding's size limit. Tests replace it.
core::Replaceable<core::Result<std::string>(const security_iam::IAMAuthorityInfo&)>& SerializeRecord();

}  // namespace iamauthority
