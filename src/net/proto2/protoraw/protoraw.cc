// The raw message, its private descriptor, its text form and its view.
#include "net/proto2/protoraw/protoraw.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/parse_context.h>

#include <vector>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"

namespace protoraw {
namespace {

// Carries a message as one byte string, Raw, and fits it to protobuf's lite interface without
// decoding it. Serialising writes Raw out whole and parsing appends all bytes up to the limit, so
// duplicate, unordered or malformed fields survive unchanged. String is where the bytes are
// examined, through wellFormed and readVarint. InitProtoraw stores the private schema behind
// schema(), and Descriptor calls it before reading that pointer.
constexpr char kFileName[] = "net/proto2/protoraw/raw_message.proto";
constexpr char kPackage[] = "protoraw";

// The pool owns the descriptor that `message` points to, so the two are kept together.
struct PrivateSchema {
  google::protobuf::DescriptorPool pool;
  const google::protobuf::Descriptor* message = nullptr;
};

// Null until InitProtoraw assigns it through the returned reference.
PrivateSchema*& schema() {
  static PrivateSchema* s = nullptr;
  return s;
}

// The file goes into this pool alone, so the type stays out of the generated pool. The schema is
// not freed here, which keeps handed-out descriptor pointers valid.
PrivateSchema* buildSchema() {
  google::protobuf::FileDescriptorProto file;
  file.set_name(kFileName);
  file.set_package(kPackage);
  file.set_syntax("proto2");
  file.add_message_type()->set_name("Message");
  auto* s = new PrivateSchema;
  const google::protobuf::FileDescriptor* built = s->pool.BuildFile(file);
  if (built == nullptr) logging::Fatalf("protoraw: building the descriptor of %s failed", kFileName);
  s->message = built->message_type(0);
  return s;
}

// Reads a varint at `at`; false when the data ends inside it or it is longer
// than ten bytes.
bool readVarint(std::string_view data, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return false;
    const uint8_t b = static_cast<uint8_t>(data[at++]);
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 | 1 << 7 = 150. A tenth byte
    // lands at shift 63, where only its lowest bit fits.
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Complete tag and value pairs with valid lengths and matching groups.
bool wellFormed(std::string_view data) {
  // Field numbers of the groups still open, innermost last.
  std::vector<uint64_t> groups;
  size_t at = 0;
  while (at < data.size()) {
    uint64_t tag = 0;
    if (!readVarint(data, at, tag)) return false;
    const uint64_t field = tag >> 3;
    // Field numbers run from 1 to 2^29 - 1.
    if (field == 0 || field > 0x1FFFFFFF) return false;
    uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!readVarint(data, at, value)) return false;
        break;
      case 1:
        if (data.size() - at < 8) return false;
        at += 8;
        break;
      case 2:
        // Compared with the bytes left rather than added to `at`, since a huge length could wrap
        // the sum. A length of 5 with two bytes left fails here.
        if (!readVarint(data, at, value) || value > data.size() - at) return false;
        at += value;
        break;
      case 3:
        groups.push_back(field);
        break;
      case 4:
        if (groups.empty() || groups.back() != field) return false;
        groups.pop_back();
        break;
      case 5:
        if (data.size() - at < 4) return false;
        at += 4;
        break;
      default:
        return false;
    }
  }
  // A group still open at the end makes the data malformed.
  return groups.empty();
}

}  // namespace

std::string Message::GetTypeName() const { return std::string(kPackage) + ".Message"; }

// A message made on an arena belongs to the arena; otherwise the caller owns it.
google::protobuf::MessageLite* Message::New(google::protobuf::Arena* arena) const {
  return arena != nullptr ? google::protobuf::Arena::Create<Message>(arena) : new Message;
}

void Message::CheckTypeAndMergeFrom(const google::protobuf::MessageLite& other) {
  // The pointer cast gives null for another message type, and Merge then changes nothing.
  Merge(*this, dynamic_cast<const Message*>(&other));
}

uint8_t* Message::_InternalSerialize(uint8_t* ptr, google::protobuf::io::EpsCopyOutputStream* stream) const {
  return stream->WriteRaw(Raw.data(), static_cast<int>(Raw.size()), ptr);
}

const char* Message::_InternalParse(const char* ptr, google::protobuf::internal::ParseContext* ctx) {
  const int remaining = ctx->BytesUntilLimit(ptr);
  if (remaining < 0) return nullptr;
  // Appending lets a merging parse add to Raw; a replacing parse works because the library clears
  // the message first.
  return ctx->AppendString(ptr, remaining, &Raw);
}

Message NewMessage(std::string bytes) { return Message(std::move(bytes)); }

void Unmarshal(std::string_view bytes, Message& m, bool merge, bool discardUnknown) {
  if (!merge) m.Raw.clear();
  // Tested after the clearing, so discarding without `merge` leaves `m` empty, and with `merge`
  // leaves it as it was.
  if (discardUnknown) return;
  m.Raw.append(bytes);
}

void Merge(Message& m, const Message* source) {
  if (source != nullptr) m.Raw.append(source->Raw);
}

std::string String(const Message* m) {
  if (m == nullptr) return "<nil>";
  if (wellFormed(m->Raw)) return "";
  return core::Sprintf("%q", m->Raw);
}

const google::protobuf::Descriptor* Descriptor() {
  InitProtoraw();
  return schema()->message;
}

const std::string& View::GetUnknown() const {
  // Static because a reference to it is returned for the null view.
  static const std::string kEmpty;
  return m_ != nullptr ? m_->Raw : kEmpty;
}

void View::SetUnknown(std::string raw) {
  if (m_ != nullptr) m_->Raw = std::move(raw);
}

bool View::Has(const google::protobuf::FieldDescriptor*) const { logging::Fatal("invalid field descriptor"); }
void View::ClearField(const google::protobuf::FieldDescriptor*) { logging::Fatal("invalid field descriptor"); }
void View::Get(const google::protobuf::FieldDescriptor*) const { logging::Fatal("invalid field descriptor"); }
void View::Set(const google::protobuf::FieldDescriptor*) { logging::Fatal("invalid field descriptor"); }
void View::Mutable(const google::protobuf::FieldDescriptor*) { logging::Fatal("invalid field descriptor"); }
void View::NewField(const google::protobuf::FieldDescriptor*) const { logging::Fatal("invalid field descriptor"); }
void View::WhichOneof(const google::protobuf::OneofDescriptor*) const { logging::Fatal("invalid oneof descriptor"); }

void InitProtoraw() {
  PRENDIX_COMPONENT_INIT("net/proto2/protoraw") {
    // Logging comes up first because buildSchema reports a failure through it.
    logging::InitLog();
    schema() = buildSchema();
  };
}

}  // namespace protoraw
