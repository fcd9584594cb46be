// A message whose whole content is its own encoding: it has no fields, and
// sizing, serialising and parsing it keep its bytes exactly as they are. The
// RPC core prepares its control-frame headers with it. It plugs into the
// schema library's lite message interface; its descriptor lives in a pool of
// its own, not the process-wide one.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class OneofDescriptor;
}  // namespace google::protobuf

namespace protoraw {

class Message final : public google::protobuf::MessageLite {
 public:
  Message() = default;
  explicit Message(std::string raw) : Raw(std::move(raw)) {}

  // The message's bytes, whatever they hold.
  std::string Raw;

  // The stored bytes (no copy).
  std::string_view Bytes() const { return Raw; }
  void Reset() { Raw.clear(); }

  // The library's lite message interface.
  std::string GetTypeName() const override;
  google::protobuf::MessageLite* New(google::protobuf::Arena* arena) const override;
  void Clear() override { Raw.clear(); }
  bool IsInitialized() const override { return true; }
  // Appends the other raw message's bytes.
  void CheckTypeAndMergeFrom(const google::protobuf::MessageLite& other) override;
  size_t ByteSizeLong() const override { return Raw.size(); }
  int GetCachedSize() const override { return static_cast<int>(Raw.size()); }
  uint8_t* _InternalSerialize(uint8_t* ptr, google::protobuf::io::EpsCopyOutputStream* stream) const override;
  // Appends everything up to the parse's limit. Parses of a string or array
  // have one; a stream of unknown length has none and fails.
  const char* _InternalParse(const char* ptr, google::protobuf::internal::ParseContext* ctx) override;
};

// A raw message holding `bytes`.
Message NewMessage(std::string bytes);

// Parses `bytes` into `m` (replacing its bytes, or appending them when
// `merge`); with `discardUnknown` nothing is kept, since every byte of a raw
// message is unknown data. Never fails.
void Unmarshal(std::string_view bytes, Message& m, bool merge = false, bool discardUnknown = false);
// Appends `source`'s bytes to `m`; a null source changes nothing.
void Merge(Message& m, const Message* source);

// "<nil>" for a null message; "" for well-formed wire data (empty included);
// otherwise the bytes as one quoted literal.
std::string String(const Message* m);

// The private descriptor: "Message" with no fields, in a pool of its own.
const google::protobuf::Descriptor* Descriptor();

// The reflective view of a raw message (null: the empty message). It has no
// fields: every field or one-of access is a programming error and ends the
// process.
class View {
 public:
  explicit View(Message* m) : m_(m) {}

  const google::protobuf::Descriptor* Descriptor() const { return protoraw::Descriptor(); }
  // A view of a new, empty message (owned by the caller).
  Message* New() const { return new Message; }
  Message* Interface() const { return m_; }
  bool IsValid() const { return true; }
  // Visits nothing: the message has no fields.
  template <typename F>
  void Range(F&&) const {}
  const std::string& GetUnknown() const;
  void SetUnknown(std::string raw);

  [[noreturn]] bool Has(const google::protobuf::FieldDescriptor* fd) const;
  [[noreturn]] void ClearField(const google::protobuf::FieldDescriptor* fd);
  [[noreturn]] void Get(const google::protobuf::FieldDescriptor* fd) const;
  [[noreturn]] void Set(const google::protobuf::FieldDescriptor* fd);
  [[noreturn]] void Mutable(const google::protobuf::FieldDescriptor* fd);
  [[noreturn]] void NewField(const google::protobuf::FieldDescriptor* fd) const;
  [[noreturn]] void WhichOneof(const google::protobuf::OneofDescriptor* od) const;

 private:
  Message* m_;
};

// The message type: new messages, the null message's view, and the private
// descriptor for every descriptor query.
struct Type {
  static Message* New() { return new Message; }
  static View Zero() { return View(nullptr); }
  static const google::protobuf::Descriptor* Descriptor() { return protoraw::Descriptor(); }
};

// Brings up the component: builds the private descriptor (a failure ends the
// process).
void InitProtoraw();

}  // namespace protoraw
