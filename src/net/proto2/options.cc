// The mirror table and the re-reading of library options as in-house options.
#include "net/proto2/options.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/component.h"
#include "net/proto2/option_numbers.h"
#include "net/proto2/proto/descriptor_schema.h"
#include "net/proto2/schema_lookup.h"

namespace proto2 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

// FindFile looks this name up in the generated pool; a name it does not know gives an empty table.
constexpr char kMirrorFile[] = "net/proto2/proto/mirror_options.proto";

// (library options message, mirror number) -> in-house field number.
using MirrorTable = std::map<std::pair<const Descriptor*, int>, int>;

// The key holds the options message as well as the number, since one number can be declared as an
// extension of several messages. A mirror extending MethodOptions at kMirrorBase + 8 is stored
// with the value 8.
MirrorTable BuildMirrorTable() {
  MirrorTable table;
  const google::protobuf::FileDescriptor* file = FindFile(kMirrorFile);
  if (file == nullptr) return table;
  // Each scope message of the mirror file holds the mirrors of one options
  // message; the in-house number is the offset from the mirror base.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* scope = file->message_type(i);
    for (int j = 0; j < scope->extension_count(); ++j) {
      const FieldDescriptor* mirror = scope->extension(j);
      table[{mirror->containing_type(), mirror->number()}] =
          mirror->number() - option_numbers::kMirrorBase;
    }
  }
  return table;
}

// Built at the first lookup and kept for the life of the process, so a table left empty by a
// failed FindFile stays empty. InitOptions, which keeps the mirror file linked, therefore has to
// run before the first lookup.
const MirrorTable& Mirrors() {
  static const MirrorTable table = BuildMirrorTable();
  return table;
}

// Copies the encoded `library` options field by field, renumbering mirrors,
// and decodes the result as `in_house`.
void Reread(const google::protobuf::Message& library, google::protobuf::Message* in_house) {
  // The partial calls here and at the end do not insist on required fields, so options lacking one
  // still pass through.
  const std::string encoded = library.SerializePartialAsString();
  std::string rewritten;
  {
    // The streams have a block of their own because the output stream buffers: its destructor
    // hands the unused space back to the sink, and only then does the string hold exactly the
    // bytes to parse.
    google::protobuf::io::StringOutputStream sink(&rewritten);
    google::protobuf::io::CodedOutputStream output(&sink);
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<int>(encoded.size()));
    const Descriptor* type = library.GetDescriptor();
    while (uint32_t tag = input.ReadTag()) {
      const WireFormatLite::WireType wire_type = WireFormatLite::GetTagWireType(tag);
      // A group ends with a tag bearing its own field number. Renumbering only the start tag would
      // make the two disagree and SkipField fail, so groups are copied under their old number.
      if (wire_type != WireFormatLite::WIRETYPE_START_GROUP) {
        // Since 0 is not a valid field number it can mean "no mirror", and such a field keeps its
        // tag. The wire type carries over because SkipField copies the value bytes as they are.
        if (int number = InHouseFieldNumber(*type, WireFormatLite::GetTagFieldNumber(tag))) {
          tag = WireFormatLite::MakeTag(number, wire_type);
        }
      }
      // The bytes come from a valid message, so copying cannot fail midway.
      if (!WireFormatLite::SkipField(&input, tag, &output)) break;
    }
  }
  in_house->ParsePartialFromString(rewritten);
}

template <typename InHouse, typename Desc>
InHouse ReadAs(const Desc& descriptor) {
  InitOptions();
  InHouse options;
  Reread(descriptor.options(), &options);
  return options;
}

}  // namespace

void InitOptions() {
  PRENDIX_COMPONENT_INIT("net/proto2") { InitDescriptorSchema(); };
}

int InHouseFieldNumber(const Descriptor& library_options, int mirror_number) {
  if (mirror_number < option_numbers::kMirrorBase || mirror_number > option_numbers::kMirrorLast) {
    return 0;
  }
  // Descriptors are compared by address, so the options message must come from the generated pool,
  // as the mirrors' own containing types do.
  auto it = Mirrors().find({&library_options, mirror_number});
  return it == Mirrors().end() ? 0 : it->second;
}

FileOptions ReadOptions(const google::protobuf::FileDescriptor& file) {
  return ReadAs<FileOptions>(file);
}
MessageOptions ReadOptions(const google::protobuf::Descriptor& message) {
  return ReadAs<MessageOptions>(message);
}
FieldOptions ReadOptions(const google::protobuf::FieldDescriptor& field) {
  return ReadAs<FieldOptions>(field);
}
OneofOptions ReadOptions(const google::protobuf::OneofDescriptor& oneof) {
  return ReadAs<OneofOptions>(oneof);
}
EnumOptions ReadOptions(const google::protobuf::EnumDescriptor& enumeration) {
  return ReadAs<EnumOptions>(enumeration);
}
EnumValueOptions ReadOptions(const google::protobuf::EnumValueDescriptor& value) {
  return ReadAs<EnumValueOptions>(value);
}
ExtensionRangeOptions ReadOptions(const google::protobuf::Descriptor::ExtensionRange& range) {
  InitOptions();
  ExtensionRangeOptions options;
  // The pointer is null for a range declared without options, and the result is then all defaults.
  if (range.options_ != nullptr) Reread(*range.options_, &options);
  return options;
}
ServiceOptions ReadOptions(const google::protobuf::ServiceDescriptor& service) {
  return ReadAs<ServiceOptions>(service);
}
MethodOptions ReadOptions(const google::protobuf::MethodDescriptor& method) {
  return ReadAs<MethodOptions>(method);
}

}  // namespace proto2
