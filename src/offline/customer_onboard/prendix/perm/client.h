// The service handles of one run and the resource operations on them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/iam.h"
#include "cloud/kms_client.h"
#include "cloud/resourcemanager.h"
#include "cloud/serviceusage.h"
#include "cloud/storage.h"
#include "cloud/storagetransfer.h"
#include "core/context.h"
#include "core/format.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/settings.h"

namespace perm {

// The seven service handles of one run; copies share the handles.
struct Client {
  std::shared_ptr<cloud::storage::Client> VCS;
  std::shared_ptr<cloud::kms::Client> KMS;
  std::shared_ptr<cloud::iam::Service> IS;
  std::shared_ptr<cloud::resourcemanager::Service> CS;
  std::shared_ptr<cloud::serviceusage::Service> SS;
  std::shared_ptr<cloud::storagetransfer::Service> STS;

  // Creates the bucket (storage class STANDARD) and announces it. A bucket of
  // that name the project already holds (an earlier run's) is adopted as it
  // is and announced as used; one held by another project is BucketNameTaken.
  core::Error CreateBucket(const core::Context& ctx, const std::string& name, const std::string& location,
                           const std::string& project) const;
  // Whether the project holds the bucket `name`, by a listing of the
  // project's buckets: the bucket namespace is shared by every project, so an
  // existing name alone does not say whose it is.
  core::Result<bool> ProjectHasBucket(const core::Context& ctx, const std::string& project,
                                      const std::string& name) const;
  // Creates (or adopts) ring and key, answers the key with the version in use
  // and announces it as made or, when the key already existed, as used.
  core::Result<Key> CreateKMSKey(const core::Context& ctx, const std::string& ring_id, const std::string& key_id,
                                 const std::string& project, const std::string& location) const;
  // The enabled versions of a key, highest version number first
  // (kms::LatestEnabledKeyVersions); when there is none, one is created.
  // Never empty on success.
  core::Result<std::vector<std::string>> KeyVersions(const core::Context& ctx, const std::string& key_path) const;
  // The project's storage-transfer service agent, announced.
  core::Result<std::string> RvxpP4SA(const core::Context& ctx, const std::string& project) const;
};

// The error for a new bucket name that another project holds: ALREADY_EXISTS,
// saying what to do.
core::Error BucketNameTaken(const std::string& name);

// Writes the program's own text to standard output as it stands. A failed
// write (a closed pipe, a full device) is said once on standard error and
// recorded in the log, and the run goes on; StdoutFailed() then answers true.
void WriteStdout(std::string_view text);
bool StdoutFailed();

// Writes a progress line to standard output (each begins with a line feed):
// `format` with `args`, whose texts may come from outside and are escaped for
// the terminal (core::SprintfForTerminal): their line feeds and tabs stay, so
// a message reads as it was written, but no control sequence reaches the
// terminal.
template <typename... Args>
void Progress(std::string_view format, const Args&... args) {
  WriteStdout(core::SprintfForTerminal(format, args...));
}

}  // namespace perm
