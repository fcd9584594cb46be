// The v1alpha1 file is a versioned copy of the main-version file. This check
// first finds each listed difference between the two, then removes them from
// the copy and requires the two descriptors to be equal, naming every element
// that still differs. The service descriptors of the two packages likewise
// differ only in their names.
#include <gtest/gtest.h>

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "net/proto2/contrib/fielduse/field_use.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/api/annotations.pb.h"
#include "velmor/api/auditing.pb.h"
#include "velmor/api/versioning.pb.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"

namespace cloud::rezeza::appliance::qrfe::api::v1main {
namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
namespace control2 = ::velmor::internal::cloud::control2;

// Pulls the registered descriptors of the two API packages into editable protos and compares them
// in stages. CheckCopy runs the sequence on its own copies: confirm that the expected differences
// exist, rewrite the copy into the main version's form, then let a MessageDifferencer feed
// NamingReporter, which turns what is left into text. An empty string means agreement, so the
// tests simply compare strings. The order matters, because the rewriting step would cover up an
// expected difference that had disappeared. The last test compares the RPC service descriptors
// directly, without going through protos.
constexpr char kMainFile[] = "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto";
constexpr char kCopyFile[] = "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.proto";
constexpr char kMainPackage[] = "cloud.rezeza.appliance.qrfe.api.v1main";
constexpr char kCopyPackage[] = "cloud.rezeza.appliance.qrfe.api.v1alpha1";
// `{$api_version}` is literal text in the main file's paths, not something expanded here. Both
// prefixes include their closing slash, so a longer version segment that merely starts with
// `v1alpha1` does not match.
constexpr char kMainPrefix[] = "/{$api_version}/";
constexpr char kCopyPrefix[] = "/v1alpha1/";
constexpr char kMainMetadata[] = "cloud.rezeza.appliance.qrfe.api.{$api_version}.OperationMetadata";
constexpr char kCopyMetadata[] = "cloud.rezeza.appliance.qrfe.api.v1alpha1.OperationMetadata";

// Returns an editable snapshot of a file in the generated pool; edits to it never reach the pool.
// Both packages are initialized first, so either path can be looked up whichever test runs first.
// An unknown path records a failure and yields an empty proto, which CheckCopy then reports as
// missing differences.
FileDescriptorProto Registered(const char* path) {
  v1alpha1::InitRezezaApplianceSchema();
  InitRezezaApplianceSchema();
  FileDescriptorProto proto;
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(path);
  EXPECT_NE(file, nullptr) << path;
  if (file != nullptr) file->CopyTo(&proto);
  return proto;
}

// Searches top-level messages only. The pointer refers into `file`, so edits through it change
// that proto, and it is valid only while the proto lives. Null when no message has the name.
DescriptorProto* FindMessage(FileDescriptorProto& file, const std::string& name) {
  for (auto& m : *file.mutable_message_type()) {
    if (m.name() == name) return &m;
  }
  return nullptr;
}

// Accepts a null message so that it can be chained onto FindMessage: a missing message and a
// missing field both end as null.
google::protobuf::FieldDescriptorProto* FindField(DescriptorProto* message, const std::string& name) {
  if (message == nullptr) return nullptr;
  for (auto& f : *message->mutable_field()) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

// Lists the directly nested types in declaration order, including the entry types that map fields
// generate. A null message gives an empty list.
std::vector<std::string> NestedNames(const DescriptorProto* message) {
  std::vector<std::string> names;
  if (message != nullptr) {
    for (const auto& n : message->nested_type()) names.push_back(n.name());
  }
  return names;
}

// The nested declarations with the map entries of `labels` and `annotations`
// moved to the front, as the main version declares them.
void PutLabelEntriesFirst(DescriptorProto* message) {
  if (message == nullptr) return;
  auto* nested = message->mutable_nested_type();
  // The partition must be stable: the two groups change places but each keeps its inner order.
  // ContactInfo, LabelsEntry, AnnotationsEntry becomes LabelsEntry, AnnotationsEntry, ContactInfo,
  // whereas AnnotationsEntry standing before LabelsEntry would stay before it.
  std::stable_partition(nested->begin(), nested->end(), [](const DescriptorProto& n) {
    return n.name() == "LabelsEntry" || n.name() == "AnnotationsEntry";
  });
}

// The path of the method's HTTP binding, whichever verb it uses.
std::string* HttpPath(google::protobuf::MethodDescriptorProto& method) {
  // MutableExtension creates the http option when the method has none. The pattern is then unset
  // and the result is null, but the proto has gained an empty option, so this is called on working
  // copies only.
  auto* rule = method.mutable_options()->MutableExtension(::velmor::api::http);
  switch (rule->pattern_case()) {
    case ::velmor::api::HttpRule::kGet: return rule->mutable_get();
    case ::velmor::api::HttpRule::kPut: return rule->mutable_put();
    case ::velmor::api::HttpRule::kPost: return rule->mutable_post();
    case ::velmor::api::HttpRule::kDelete: return rule->mutable_delete_();
    case ::velmor::api::HttpRule::kPatch: return rule->mutable_patch();
    default: return nullptr;
  }
}

// Tests for presence, not value: a field_versioning option with an empty restriction counts too.
bool HasVersioning(FileDescriptorProto& file) {
  const auto* field = FindField(FindMessage(file, "Appliance"), "subscription_info");
  return field != nullptr && field->options().HasExtension(::velmor::api::field_versioning);
}

// Step 1: each difference the main version lists against its copy, named when
// it is missing.
std::vector<std::string> MissingListedDifferences(FileDescriptorProto main, FileDescriptorProto copy) {
  // Both protos arrive by value because the lookups below can add empty options and the order
  // check rearranges nested types. None of that may leak into the later comparison.
  std::vector<std::string> missing;
  if (main.name() != kMainFile || copy.name() != kCopyFile) missing.push_back("file names");
  if (main.package() != kMainPackage || copy.package() != kCopyPackage) missing.push_back("package names");
  // The checks below index service 0 of both files, so any other count ends the search here with
  // what was found so far.
  if (main.service_size() != 1 || copy.service_size() != 1) {
    missing.push_back("one service in each file");
    return missing;
  }
  auto& main_service = *main.mutable_service(0);
  auto& copy_service = *copy.mutable_service(0);
  if (main_service.name() != "RezezaAppliance" || copy_service.name() != "RezezaAppliance") {
    missing.push_back("service names");
  }
  // Stops at the shorter method list to stay within both. A surplus method is not named here; it
  // surfaces in the final comparison instead.
  for (int i = 0; i < std::min(main_service.method_size(), copy_service.method_size()); ++i) {
    const std::string* main_path = HttpPath(*main_service.mutable_method(i));
    const std::string* copy_path = HttpPath(*copy_service.mutable_method(i));
    if (main_path == nullptr || copy_path == nullptr || !main_path->starts_with(kMainPrefix) ||
        !copy_path->starts_with(kCopyPrefix)) {
      missing.push_back("HTTP path prefix of " + main_service.method(i).name());
    }
  }
  // GetExtension returns the default record when the option is absent, so a missing frontend
  // option reads as an empty type name and is reported as well.
  if (main_service.options().GetExtension(control2::frontend).public_operation_metadata_type() != kMainMetadata ||
      copy_service.options().GetExtension(control2::frontend).public_operation_metadata_type() != kCopyMetadata) {
    missing.push_back("operation metadata type of the frontend option");
  }
  const auto* versioning = FindField(FindMessage(main, "Appliance"), "subscription_info");
  // The main version must carry the restriction and the copy must have no such option at all. The
  // null test comes first, since the next operand dereferences the field.
  if (versioning == nullptr ||
      versioning->options().GetExtension(::velmor::api::field_versioning).restriction() != "v1alpha1" ||
      HasVersioning(copy)) {
    missing.push_back("field_versioning of Appliance.subscription_info");
  }
  for (const char* name : {"Appliance", "Order"}) {
    const std::vector<std::string> main_order = NestedNames(FindMessage(main, name));
    DescriptorProto* copy_message = FindMessage(copy, name);
    // The copy's order is recorded before the entries are moved, because both states are needed:
    // the original must differ from the main order, and the rearranged one must equal it.
    const std::vector<std::string> copy_order = NestedNames(copy_message);
    PutLabelEntriesFirst(copy_message);
    // The size test guards the two index reads and also handles a message missing from the main
    // file, whose list is empty. An original copy order equal to the main one is a failure here:
    // the expected difference has gone.
    if (main_order.size() < 2 || main_order[0] != "LabelsEntry" || main_order[1] != "AnnotationsEntry" ||
        copy_order == main_order || NestedNames(copy_message) != main_order) {
      missing.push_back(std::string("nested declaration order of ") + name);
    }
  }
  return missing;
}

// Goes down through nested messages as well, since their fields, including the values of map
// entries, can refer to types of the package.
void RenameTypeReferences(DescriptorProto& message) {
  // Type names in a descriptor proto are fully qualified with a leading dot. The trailing dot ends
  // the match at the package boundary. `.cloud.rezeza.appliance.qrfe.api.v1alpha1.Order` becomes
  // `.cloud.rezeza.appliance.qrfe.api.v1main.Order`; types from other packages keep their names.
  const std::string from = std::string(".") + kCopyPackage + ".", to = std::string(".") + kMainPackage + ".";
  for (auto& field : *message.mutable_field()) {
    if (field.type_name().starts_with(from)) field.set_type_name(to + field.type_name().substr(from.size()));
  }
  for (auto& nested : *message.mutable_nested_type()) RenameTypeReferences(nested);
}

// Keeps the file options that both files must share; the others (the copy's
// versioning and package-naming options, our optimize_for) are each file's own.
void KeepSharedFileOptions(FileDescriptorProto& file) {
  // Starts from empty options and carries over the shared ones, so a file option added later is
  // left out of the comparison until it is listed here.
  google::protobuf::FileOptions shared;
  const auto& options = file.options();
  // Copied only when present. Setting an absent option to its default would make it present, and a
  // file that lacks it would then look equal to one that states it.
  if (options.HasExtension(::datapol::file_vetting_status)) {
    shared.SetExtension(::datapol::file_vetting_status, options.GetExtension(::datapol::file_vetting_status));
  }
  if (options.HasExtension(::fielduse::track_message_field_use)) {
    shared.SetExtension(::fielduse::track_message_field_use,
                        options.GetExtension(::fielduse::track_message_field_use));
  }
  *file.mutable_options() = shared;
}

// Step 2: the copy with the listed differences removed.
void RemoveListedDifferences(FileDescriptorProto& copy) {
  // Edits the proto in place and assumes MissingListedDifferences found nothing missing. It writes
  // the main version's values without looking at most of the old ones, so run earlier it would
  // hide what that check looks for.
  const std::string from = std::string(".") + kCopyPackage + ".", to = std::string(".") + kMainPackage + ".";
  copy.set_name(kMainFile);
  copy.set_package(kMainPackage);
  for (auto& message : *copy.mutable_message_type()) RenameTypeReferences(message);
  for (auto& service : *copy.mutable_service()) {
    service.mutable_options()->MutableExtension(control2::frontend)->set_public_operation_metadata_type(kMainMetadata);
    for (auto& method : *service.mutable_method()) {
      // Request and response types are references just like field types, but they sit on the
      // method, where RenameTypeReferences does not reach.
      for (auto* type : {method.mutable_input_type(), method.mutable_output_type()}) {
        if (type->starts_with(from)) *type = to + type->substr(from.size());
      }
      // Swaps the version segment and keeps the remainder: `/v1alpha1/x` becomes
      // `/{$api_version}/x`.
      std::string* path = HttpPath(method);
      if (path != nullptr && path->starts_with(kCopyPrefix)) {
        *path = kMainPrefix + path->substr(std::string_view(kCopyPrefix).size());
      }
    }
  }
  // Adds the option that the copy lacks by design, so that the two fields compare equal.
  if (auto* field = FindField(FindMessage(copy, "Appliance"), "subscription_info")) {
    field->mutable_options()->MutableExtension(::velmor::api::field_versioning)->set_restriction("v1alpha1");
  }
  PutLabelEntriesFirst(FindMessage(copy, "Appliance"));
  PutLabelEntriesFirst(FindMessage(copy, "Order"));
  KeepSharedFileOptions(copy);
}

// Reports each difference by the names of the elements on its path
// ("message_type Order.field appliances.options.[velmor.api.field_auditing]...").
class NamingReporter : public MessageDifferencer::Reporter {
 public:
  // The paths start at `root1` and `root2`, the two messages compared; the
  // messages the differencer hands over are the innermost ones.
  NamingReporter(std::string& out, const Message& root1, const Message& root2)
      : out_(out), root1_(root1), root2_(root2) {}

  // Added means present in the second message only. The path is therefore followed through root2_,
  // where the element can be found.
  void ReportAdded(const Message&, const Message&,
                   const std::vector<MessageDifferencer::SpecificField>& path) override {
    Report("added", root2_, path, true);
  }
  // Deleted elements exist in the first message only, so names are read from root1_.
  void ReportDeleted(const Message&, const Message&,
                     const std::vector<MessageDifferencer::SpecificField>& path) override {
    Report("deleted", root1_, path, false);
  }
  void ReportModified(const Message&, const Message&,
                      const std::vector<MessageDifferencer::SpecificField>& path) override {
    // A record that holds a difference is reported too; its leaves say it all.
    const auto* last = path.back().field;
    // `field` is null for an unknown field, which has no descriptor; such a difference is still
    // reported.
    if (last != nullptr && last->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return;
    Report("modified", root1_, path, false);
  }

 private:
  // Follows the path from the root and builds its text along the way. `added` selects which index
  // of a repeated step applies, and it has to agree with the root passed in.
  void Report(const char* kind, const Message& root, const std::vector<MessageDifferencer::SpecificField>& path,
              bool added) {
    std::string where;
    // The message reached so far. It turns null once there is nothing to descend into; later steps
    // then still print their field names, but without an element name or index.
    const Message* at = &root;
    for (const auto& step : path) {
      if (!where.empty()) where += ".";
      // Unknown fields have only a number, and nothing below them can be named, so the path ends
      // here.
      if (step.field == nullptr) {
        where += std::to_string(step.unknown_field_number);
        break;
      }
      where += step.field->is_extension() ? "[" + step.field->full_name() + "]" : step.field->name();
      if (step.field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || at == nullptr) {
        at = nullptr;
        continue;
      }
      const auto* reflection = at->GetReflection();
      if (!step.field->is_repeated()) {
        // For an unset field this yields the default instance, so the walk can go on without a
        // null check.
        at = &reflection->GetMessage(*at, step.field);
        continue;
      }
      // `index` is the position in the first message and `new_index` the one in the second. They
      // can differ, so using the wrong one would name another element.
      const int index = added ? step.new_index : step.index;
      if (index < 0 || index >= reflection->FieldSize(*at, step.field)) {
        at = nullptr;
        continue;
      }
      at = &reflection->GetRepeatedMessage(*at, step.field, index);
      // Elements with a singular string field `name` are shown by it, as in `message_type Order`.
      // Others fall back to their position, as in `reserved_range[0]`, because a reserved range
      // has no name.
      const auto* name = at->GetDescriptor()->FindFieldByName("name");
      if (name != nullptr && name->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING &&
          !name->is_repeated()) {
        where += " " + at->GetReflection()->GetString(*at, name);
      } else {
        where += "[" + std::to_string(index) + "]";
      }
    }
    out_ += std::string(kind) + ": " + where + "\n";
  }

  // The report and both roots are borrowed, so all three must outlive the reporter.
  std::string& out_;
  const Message& root1_;
  const Message& root2_;
};

// Step 3: every remaining difference, one line each; empty when equal.
std::string RemainingDifferences(const FileDescriptorProto& main, const FileDescriptorProto& copy) {
  std::string report;
  // The copy is the first message and the main version the second, in the same order as in the
  // Compare call below; the reporter would otherwise walk the wrong root. Hence "added" reads as
  // "in the main version but not in the copy".
  NamingReporter reporter(report, copy, main);
  MessageDifferencer differencer;
  differencer.ReportDifferencesTo(&reporter);
  // The boolean result is dropped because the report already carries it. Repeated fields compare
  // position by position by default, which is why declaration order counts and the label entries
  // had to be moved.
  differencer.Compare(copy, main);
  return report;
}

// The whole check: the missing listed differences, then what remains.
std::string CheckCopy(FileDescriptorProto main, FileDescriptorProto copy) {
  // Receives copies of both protos, so the reordering done inside leaves the ones used below
  // untouched.
  const std::vector<std::string> missing = MissingListedDifferences(main, copy);
  // Stops before the rewrite and lists everything missing on one line, without a final newline:
  // `listed differences missing: [package names] [service names]`.
  if (!missing.empty()) {
    std::string report = "listed differences missing:";
    for (const auto& m : missing) report += " [" + m + "]";
    return report;
  }
  RemoveListedDifferences(copy);
  // The main file needs the same trimming as the copy; otherwise its optimize_for would be
  // reported as added.
  KeepSharedFileOptions(main);
  return RemainingDifferences(main, copy);
}

TEST(CopyCheckTest, TheCopyDiffersOnlyAsListed) {
  EXPECT_EQ(CheckCopy(Registered(kMainFile), Registered(kCopyFile)), "");
}

// Shows that the check can fail. Each case plants one fault in a fresh proto and expects the exact
// report, which also proves that nothing else is mentioned.
TEST(CopyCheckTest, CatchesFaultsInEitherFile) {
  const FileDescriptorProto main = Registered(kMainFile), copy = Registered(kCopyFile);

  FileDescriptorProto changed_option = main;
  FindField(FindMessage(changed_option, "Order"), "appliances")
      ->mutable_options()
      ->MutableExtension(::velmor::api::field_auditing)
      ->set_directive(::velmor::api::FieldAuditing::AUDIT);
  // A single line is expected although the options, the field and the message around it differ
  // too: ReportModified skips the enclosing records.
  EXPECT_EQ(CheckCopy(changed_option, copy),
            "modified: message_type Order.field appliances.options.[velmor.api.field_auditing].directive\n");

  FileDescriptorProto added_field = main;
  // Appended after the existing fields, so the earlier positions still line up and just one
  // element is reported.
  auto* extra = FindMessage(added_field, "Credential")->add_field();
  extra->set_name("extra");
  extra->set_number(5);
  extra->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  EXPECT_EQ(CheckCopy(added_field, copy), "added: message_type Credential.field extra\n");

  FileDescriptorProto versioned_copy = copy;
  FindField(FindMessage(versioned_copy, "Appliance"), "subscription_info")
      ->mutable_options()
      ->MutableExtension(::velmor::api::field_versioning)
      ->set_restriction("v1alpha1");
  // This fault has to be caught in step 1. Step 2 sets the same option on the copy, after which
  // the files would compare equal.
  EXPECT_EQ(CheckCopy(main, versioned_copy),
            "listed differences missing: [field_versioning of Appliance.subscription_info]");

  FileDescriptorProto same_order_copy = copy;
  // Gives the copy the main version's order, so the expected difference no longer exists.
  PutLabelEntriesFirst(FindMessage(same_order_copy, "Order"));
  EXPECT_EQ(CheckCopy(main, same_order_copy), "listed differences missing: [nested declaration order of Order]");
}

TEST(CopyCheckTest, ServiceDescriptorsDifferOnlyInTheirNames) {
  // Called for its initialization of both packages; the returned proto is not needed.
  Registered(kMainFile);
  const rpc::ServiceDesc& main = RezezaApplianceServiceDesc;
  const rpc::ServiceDesc& copy = v1alpha1::RezezaApplianceServiceDesc;
  EXPECT_EQ(main.Filename, kMainFile);
  EXPECT_EQ(copy.Filename, kCopyFile);
  EXPECT_EQ(main.FullName, std::string(kMainPackage) + ".RezezaAppliance");
  EXPECT_EQ(copy.FullName, std::string(kCopyPackage) + ".RezezaAppliance");
  EXPECT_EQ(main.ServiceName, copy.ServiceName);
  EXPECT_EQ(main.FailureDetectionDelay, copy.FailureDetectionDelay);
  EXPECT_EQ(main.OptionalFields, copy.OptionalFields);
  EXPECT_EQ(main.Streams.size(), copy.Streams.size());
  // Fatal on mismatch, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(main.Methods.size(), copy.Methods.size());
  // Gives a type's full name with the copy's package replaced by the main one, so matching types
  // compare equal. Full names from a descriptor have no leading dot, unlike the references in
  // RenameTypeReferences. A null type becomes an empty string, so two nulls match.
  const auto renamed = [](const Message* type) {
    std::string name = type == nullptr ? "" : type->GetDescriptor()->full_name();
    if (name.starts_with(kCopyPackage)) name = kMainPackage + name.substr(std::string_view(kCopyPackage).size());
    return name;
  };
  for (size_t i = 0; i < main.Methods.size(); ++i) {
    const rpc::MethodDesc& m = main.Methods[i];
    const rpc::MethodDesc& c = copy.Methods[i];
    // Adds the method name to failures in this iteration, since the expectations below do not
    // identify the method themselves.
    SCOPED_TRACE(m.MethodName);
    EXPECT_EQ(m.PackageName, kMainPackage);
    EXPECT_EQ(c.PackageName, kCopyPackage);
    EXPECT_EQ(m.MethodName, c.MethodName);
    EXPECT_EQ(renamed(m.ArgumentType), renamed(c.ArgumentType));
    EXPECT_EQ(renamed(m.ResultType), renamed(c.ResultType));
    EXPECT_EQ(m.StreamType, c.StreamType);
    EXPECT_EQ(m.LegacyResponseType, c.LegacyResponseType);
    // Compares the remaining settings as tuples of references, without copying them. A new setting
    // must be added to both lists, in the same position, to be covered.
    EXPECT_EQ(std::tie(m.Protocol, m.Deadline, m.DuplicateSuppression, m.FailFast, m.ClientLogging, m.ServerLogging,
                       m.SecurityLevel, m.ServerRequiredSecurityLevel, m.ResponseFormat, m.RequestFormat,
                       m.SecurityLabel, m.EndUserCredsRequested, m.LegacyClientInitialTokens,
                       m.LegacyServerInitialTokens, m.ClientMaxTokens, m.ServerMaxTokens, m.OptionalFields),
              std::tie(c.Protocol, c.Deadline, c.DuplicateSuppression, c.FailFast, c.ClientLogging, c.ServerLogging,
                       c.SecurityLevel, c.ServerRequiredSecurityLevel, c.ResponseFormat, c.RequestFormat,
                       c.SecurityLabel, c.EndUserCredsRequested, c.LegacyClientInitialTokens,
                       c.LegacyServerInitialTokens, c.ClientMaxTokens, c.ServerMaxTokens, c.OptionalFields));
  }
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
