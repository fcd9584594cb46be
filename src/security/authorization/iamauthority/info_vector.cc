/*
 * Collects authority records under a lock and copies them, serialised, into an original authority.
 * Append() adds to the list; AppendToOriginalAuthority() passes each record through the
 * replaceable SerializeRecord() step and touches its target only once every record has been
 * encoded.
 */
#include "security/authorization/iamauthority/info_vector.h"

#include <climits>
#include <utility>

#include "core/format.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "util/status/code.h"
#include "util/status/status.h"

namespace iamauthority {
namespace {

core::Result<std::string> SerializeStandard(const security_iam::IAMAuthorityInfo& record) {
  const size_t size = record.ByteSizeLong();
  // Protobuf's binary encoding holds sizes in an int. Checking first gives an error that names the
  // type and size, where SerializeToString() would only return false.
  if (size > static_cast<size_t>(INT_MAX)) {
    return core::New(core::Sprintf("%s of %d bytes exceeds the 2 GiB limit of the binary encoding",
                                   record.GetTypeName(), size));
  }
  std::string out;
  if (!record.SerializeToString(&out)) return core::New("cannot serialize " + record.GetTypeName());
  return out;
}

}  // namespace

core::Replaceable<core::Result<std::string>(const security_iam::IAMAuthorityInfo&)>& SerializeRecord() {
  // Never deleted, so the step stays usable while other static objects are destroyed.
  static auto* op =
      new core::Replaceable<core::Result<std::string>(const security_iam::IAMAuthorityInfo&)>(&SerializeStandard);
  return *op;
}

void InfoVector::Append(security_iam::IAMAuthorityInfo record) {
  std::lock_guard lock(mu_);
  rs_.push_back(std::move(record));
}

core::Error InfoVector::AppendToOriginalAuthority(security::credentials::OriginalAuthority* oa) const {
  std::lock_guard lock(mu_);
  // The new entries are built apart and stored only when all of them are.
  std::vector<std::string> entries;
  entries.reserve(rs_.size());
  for (const security_iam::IAMAuthorityInfo& record : rs_) {
    core::Result<std::string> bytes = SerializeRecord()(record);
    if (!bytes.ok()) {
      return status::Errorf(status::kInternal, "encountered error when serializing a member of InfoVector: %+v",
                            bytes.error());
    }
    entries.push_back(std::move(bytes).value());
  }
  // No step that reports an error remains here, so a failed record cannot leave `oa` half filled.
  for (std::string& entry : entries) oa->add_iam_authority_info(std::move(entry));
  return {};
}

}  // namespace iamauthority
