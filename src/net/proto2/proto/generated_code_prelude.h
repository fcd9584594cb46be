// Included by the schema library's units ahead of the generated code: each
// generated file records itself as linked instead of registering itself
// during static initialisation, and before its code first builds its
// descriptors it lets the record register the linked files that extend its
// messages (net/proto2/proto/linked_schemas.h). The library's headers the
// generated code uses are included here first, so the two names below are
// replaced in the generated code only.
#pragma once

#include <atomic>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/extension_set.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection_ops.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "linked_schemas.h"

namespace google::protobuf::internal {

using PrendixLinkedSchema = ::proto2::internal::LinkedSchema;

// `hooked` is one flag per call site of the generated code. The library
// returns the metadata by value; a reference here would be to the returned
// temporary, which dies with this call.
inline Metadata PrendixAssignDescriptors(std::atomic<bool>& hooked, const DescriptorTable* (*table)(),
                                         once_flag* once, const Metadata& metadata) {
  if (!hooked.load(std::memory_order_acquire)) {
    ::proto2::internal::BeforeFirstBuild(table());
    hooked.store(true, std::memory_order_release);
  }
  return AssignDescriptors(table, once, metadata);
}

inline void PrendixAssignDescriptors(std::atomic<bool>& hooked, const DescriptorTable* table, bool eager = false) {
  if (!hooked.load(std::memory_order_acquire)) {
    ::proto2::internal::BeforeFirstBuild(table);
    hooked.store(true, std::memory_order_release);
  }
  AssignDescriptors(table, eager);
}

}  // namespace google::protobuf::internal

#define AddDescriptorsRunner PrendixLinkedSchema
#define AssignDescriptors(...)                                          \
  PrendixAssignDescriptors(                                             \
      []() -> std::atomic<bool>& {                                      \
        static std::atomic<bool> hooked{false};                         \
        return hooked;                                                  \
      }(),                                                              \
      __VA_ARGS__)
