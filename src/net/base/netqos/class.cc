// The twelve named QoS classes: names, traffic classes and priority ranks.
#include <array>

#include "base/log/log.h"
#include "core/format.h"
#include "net/base/netqos/netqos.h"
#include "net/base/qos.pb.h"

namespace netqos {
namespace {

using net_base::qos::TrafficClass;

struct NamedClass {
  std::string_view name;
  uint8_t byte;
  TrafficClass traffic;
  int rank;  // higher is a higher priority
};

// In the order of their bytes. The LLQ classes with digits rank just below the
// AF class of the same digit; LLQ alone ranks lowest of all.
constexpr std::array<NamedClass, 12> kClasses = {{
    {"BE1", 0x00, net_base::qos::BE1, 2},
    {"BE0", 0x10, net_base::qos::BE0, 1},
    {"LLQ", 0x14, net_base::qos::LLQ, 0},
    {"AF1", 0x20, net_base::qos::AF1, 4},
    {"LLQ1", 0x34, net_base::qos::LLQ1, 3},
    {"AF2", 0x40, net_base::qos::AF2, 6},
    {"LLQ2", 0x54, net_base::qos::LLQ2, 5},
    {"AF3", 0x60, net_base::qos::AF3, 8},
    {"LLQ3", 0x74, net_base::qos::LLQ3, 7},
    {"AF4", 0x80, net_base::qos::AF4, 9},
    {"NC0", 0xD0, net_base::qos::NC0, 10},
    {"NC1", 0xE0, net_base::qos::NC1, 11},
}};

const NamedClass* find(uint8_t byte) {
  for (const NamedClass& c : kClasses) {
    if (c.byte == byte) return &c;
  }
  return nullptr;
}

}  // namespace

core::Result<Class> ParseClass(std::string_view text) {
  for (const NamedClass& c : kClasses) {
    if (c.name == text) return Class(c.byte);
  }
  return core::Errorf("netqos: unknown class %q", text);
}

std::string Class::String() const {
  if (const NamedClass* c = find(byte_)) return std::string(c->name);
  return core::Sprintf("UNKNOWN QOS %x", byte_);
}

TrafficClass Class::TrafficClass() const {
  const NamedClass* c = find(byte_);
  return c ? c->traffic : net_base::qos::BE0;
}

int Class::convertToPriority() const {
  const NamedClass* c = find(byte_);
  if (c == nullptr) logging::Fatalf("Invalid QoS: %v", *this);
  return c->rank;
}

bool Class::IsHigherPriorityThan(Class other) const { return convertToPriority() > other.convertToPriority(); }

std::any Class::Get() const { return *this; }

core::Error Class::Set(std::string_view text) {
  core::Result<Class> parsed = ParseClass(text);
  if (!parsed.ok()) return parsed.error();
  byte_ = parsed->byte_;
  return {};
}

}  // namespace netqos
