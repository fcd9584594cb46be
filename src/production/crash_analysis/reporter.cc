// The crash reporter's flags, report values and product-identifier callback.
#include "production/crash_analysis/reporter.h"

#include <atomic>

#include "base/build/build_info.h"
#include "base/flag/flag.h"
#include "core/component.h"
#include "core/format.h"
#include "net/proto2/proto/schema_link.h"
#include "production/crash_analysis/proto/augmented_data_wire_format.pb.h"
#include "production/crash_analysis/proto/crash_source.pb.h"
#include "production/crash_analysis/proto/want_augmented_data.pb.h"
#include "production/crash_analysis/reporting/ipc/client_version.pb.h"
#include "production/crash_analysis/reporting/ipc/field_id.pb.h"
#include "production/crash_analysis/reporting/public/language.pb.h"

namespace reporter {
namespace {

// Constant-initialised, so an identifier stored during another file's static initialisation is not
// overwritten later. Relaxed order is enough because no other data is published along with it.
constinit std::atomic<int32_t> product_id{0};

// Allocated on the first call and never deleted, so the values stay readable while the process
// exits. That first call must not happen in a signal handler; RenderValues makes it during
// initialisation.
ReportValues& MutableValues() {
  static auto* values = new ReportValues;
  return *values;
}

// Does the formatting and copying ahead of time, so that crash-time code only has to read finished
// bytes. Set cuts a text longer than its buffer without reporting it.
void RenderValues() {
  const build::BuildValues& b = build::Values();
  ReportValues& v = MutableValues();
  // The enumerators' names as texts: asking the schema for them would parse
  // it at start-up (the test holds these to the schema's names).
  v.crash_source.Set("CRASHING");
  v.language.Set("C_PLUS_PLUS");
  v.build_info.Set(b.build_info);
  v.build_target.Set(b.build_target);
  v.build_label.Set(b.build_embed_label);
  v.compiler.Set(b.build_compiler);
  v.client_info.Set(build::ClientInfo());
  // 21 bytes are enough for any 64-bit decimal, which needs at most 20 characters with its sign.
  v.baseline_changelist.Set(core::Sprintf("%d", build::BaselineCL()));
  v.build_time.Set(core::Sprintf("%d", build::TimeSeconds()));
  v.raw.Set("RAW");
  v.recordio.Set("RECORDIO");
}

// The usage texts are held character for character by the test, including the double space after
// "this".
void DeclareFlags() {
  flag::Int64("remote_coredump_max_coredump_size", -1,
              "Max number of bytes to send to remote coredump server. If both this  and "
              "--userspace_coredumper_limit_mb are unset, there is no limit.");
  flag::Int("userspace_coredumper_limit_mb", -1,
            "Deprecated: use --remote_coredump_max_coredump_size instead. Ignored if "
            "--remote_coredump_max_coredump_size is set.");
  flag::Bool("remote_coredump_disable_health_checks", false,
             "Disable pellarlet health checking for the duration of the remote coredump. NOTE: health checks will be "
             "re-enabled after coredump regardless of initial state.");
}

}  // namespace

// Callbacks keep the order they were added in. When 32 are present the list is left unchanged and
// the new one is not stored.
bool Reporter::AddFingerprintCallback(FingerprintCallback cb) {
  if (callback_count_ == kMaxCallbacks) return false;
  callbacks_[callback_count_++] = cb;
  return true;
}

// Never deleted, so the reporter's buffers, mutex and vectors outlive static destruction.
Reporter& Global() {
  static auto* r = new Reporter;
  return *r;
}

const ReportValues& Values() { return MutableValues(); }

const sigsafe::Error* WriteDefaultOriginProductID(ipc::FieldWriter& w) {
  // Loaded once, so a concurrent store cannot make the test for 0 and the written number disagree.
  // An identifier of 0 gives nullptr, which means no error, and writes nothing.
  const int32_t id = product_id.load(std::memory_order_relaxed);
  if (id == 0) return nullptr;
  // Widened with its sign, then written as an unsigned number.
  return w.WriteUint64(crash_analysis::ipc::DEFAULT_ORIGIN_PRODUCT_ID,
                       static_cast<uint64_t>(static_cast<int64_t>(id)));
}

void InitCrashReport() {
  // Flags and build information are brought up first, because DeclareFlags and RenderValues below
  // use them.
  PRENDIX_COMPONENT_INIT("production/crash_analysis") {
    flag::InitFlag();
    build::InitBuild();
    // Naming each generated table makes the linker keep its object file, whose registration puts
    // the schema in the generated pool. A schema dropped from this list could vanish from a binary
    // that uses nothing else of it.
    proto2::KeepLinked(descriptor_table_production_2fcrash_5fanalysis_2fproto_2fcrash_5fsource_2eproto);
    proto2::KeepLinked(descriptor_table_production_2fcrash_5fanalysis_2fproto_2fwant_5faugmented_5fdata_2eproto);
    proto2::KeepLinked(
        descriptor_table_production_2fcrash_5fanalysis_2fproto_2faugmented_5fdata_5fwire_5fformat_2eproto);
    proto2::KeepLinked(descriptor_table_production_2fcrash_5fanalysis_2freporting_2fipc_2fclient_5fversion_2eproto);
    proto2::KeepLinked(descriptor_table_production_2fcrash_5fanalysis_2freporting_2fpublic_2flanguage_2eproto);
    proto2::KeepLinked(descriptor_table_production_2fcrash_5fanalysis_2freporting_2fipc_2ffield_5fid_2eproto);
    sigsafe::Global();
    DeclareFlags();
    RenderValues();
    Global().AddFingerprintCallback(&WriteDefaultOriginProductID);
  };
}

}  // namespace reporter

namespace dma52 {

void SetProductIDForQuillet(int32_t id) { reporter::product_id.store(id, std::memory_order_relaxed); }
int32_t ProductIDForQuillet() { return reporter::product_id.load(std::memory_order_relaxed); }

}  // namespace dma52
