// The first lookups of the lazy-schema tests (lazy_schema_lookups.h).
#include "bench/startup/lazy_schema_lookups.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/text_format.h>

#include "devtools/api/buildinfo/buildinfo.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/schema_lookup.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/registry/service_desc.h"
#include "perftools/tracing/proto/process_info.pb.h"

namespace startup_test {

using google::protobuf::DescriptorPool;

// Supplies the table of schema lookups that the start-up tests run, with two helpers for judging
// them. Registered tells whether a file is already in the generated database before a lookup, and
// MissingImport checks afterwards that a found file has its whole import tree. The entries reach
// their files by name, extension number, reflection, text parsing or the service registry.
// Building the table runs none of them; each run returns an empty string on success and the reason
// otherwise.
bool Registered(std::string_view file) {
  google::protobuf::FileDescriptorProto ignored;
  // Asks the database of encoded files beneath the generated pool, so the check itself builds no
  // descriptors; the decoded copy is dropped.
  return DescriptorPool::internal_generated_database()->FindFileByName(std::string(file), &ignored);
}

// Walks the imports depth first and stops at the first gap. If A imports B and B's own import is
// null, the text names B and passes up through A unchanged. Imports cannot form a cycle, so the
// recursion ends; a file imported by two others is simply walked twice.
std::string MissingImport(const google::protobuf::FileDescriptor* file) {
  if (file == nullptr) return "the file itself";
  for (int i = 0; i < file->dependency_count(); ++i) {
    const google::protobuf::FileDescriptor* dependency = file->dependency(i);
    if (dependency == nullptr) return std::string(file->name()) + " imports a file not found";
    if (std::string missing = MissingImport(dependency); !missing.empty()) return missing;
  }
  return "";
}

const std::vector<Lookup>& Lookups() {
  using perftools::tracing::ProcessInfo;
  using proto2::bridge::MessageSet;
  // Built once, even when threads race to the first call, and never freed, so the returned
  // reference stays valid until the process ends.
  static const auto* lookups = new std::vector<Lookup>{
      {"file by name", kApplianceFile,
       [] { return MissingImport(proto2::FindFile(kApplianceFile)); }},
      {"message by name", kProcessInfoFile,
       [] {
         const auto* message = proto2::FindMessage("perftools.tracing.ProcessInfo");
         // Both arms convert to std::string here; lambdas with several return statements must
         // spell that type out, since their deduced return types have to agree.
         return message == nullptr ? "no message" : MissingImport(message->file());
       }},
      {"extension by number through the message set", kProcessInfoFile,
       [] {
         const auto* field = proto2::FindExtension(MessageSet::descriptor(), ProcessInfo::kMessageSetExtensionFieldNumber);
         // A field under the right number is not enough: its message type must be the very
         // descriptor the compiled class uses.
         if (field == nullptr || field->message_type() != ProcessInfo::descriptor()) return std::string("no extension");
         return MissingImport(field->file());
       }},
      {"message-set record written through reflection", kProcessInfoFile,
       [] {
         // As the trace sink writes its records: the member found by number.
         const auto* field = proto2::FindExtension(MessageSet::descriptor(), ProcessInfo::kMessageSetExtensionFieldNumber);
         if (field == nullptr) return std::string("no extension");
         ProcessInfo info;
         info.set_command_line("prendix");
         MessageSet set;
         // MutableMessage creates the member with the type the found field declares, and CopyFrom
         // needs that type to match info's.
         set.GetReflection()->MutableMessage(&set, field)->CopyFrom(info);
         MessageSet read;
         // Written by the field found at run time and read through the compiled extension after a
         // trip through the encoded bytes, so both must agree on number and type.
         if (!read.ParseFromString(set.SerializeAsString()) ||
             read.GetExtension(ProcessInfo::message_set_extension).command_line() != "prendix") {
           return std::string("record does not hold the process info");
         }
         return std::string();
       }},
      {"build description moved into the process description", kProcessInfoFile,
       [] {
         // As the trace sink's process record is built: the build description's
         // code swaps through reflection, the first use of its file.
         devtools::api::buildinfo::BuildInfo build;
         build.set_build_target("prendix");
         ProcessInfo info;
         *info.mutable_build_info() = std::move(build);
         const auto* field = proto2::FindExtension(MessageSet::descriptor(), ProcessInfo::kMessageSetExtensionFieldNumber);
         if (field == nullptr) return std::string("no extension");
         MessageSet set;
         set.GetReflection()->MutableMessage(&set, field)->CopyFrom(info);
         MessageSet read;
         if (!read.ParseFromString(set.SerializeAsString()) ||
             read.GetExtension(ProcessInfo::message_set_extension).build_info().build_target() != "prendix") {
           return std::string("record does not hold the build description");
         }
         // Checks the build description's own file, not the process description's file this entry
         // is listed under.
         return MissingImport(devtools::api::buildinfo::BuildInfo::descriptor()->file());
       }},
      {"text form naming the extension", kProcessInfoFile,
       [] {
         MessageSet set;
         // The bracketed full name makes the parser resolve the extension by name instead of by
         // number.
         if (!google::protobuf::TextFormat::ParseFromString(
                 "[perftools.tracing.ProcessInfo] { command_line: \"prendix\" }", &set)) {
           return std::string("text not parsed");
         }
         // An extension that was not set reads as the default instance with an empty command line,
         // so this comparison also catches that case.
         return set.GetExtension(ProcessInfo::message_set_extension).command_line() == "prendix"
                    ? std::string()
                    : std::string("extension not set");
       }},
      {"service registry", kApplianceFile,
       [] {
         const rpc::ServiceDesc* service = rpc::LookupService("cloud.rezeza.appliance.qrfe.api.v1alpha1.RezezaAppliance");
         if (service == nullptr) return std::string("service not registered");
         auto proto = service->ProtoDesc();
         if (!proto.ok()) return proto.error().Message();
         // A descriptor from another file fails with that file's name; the imports are walked only
         // once the names match.
         if (proto->name() != kApplianceFile) return "described by " + proto->name();
         return MissingImport(proto2::FindFile(kApplianceFile));
       }},
  };
  return *lookups;
}

}  // namespace startup_test
