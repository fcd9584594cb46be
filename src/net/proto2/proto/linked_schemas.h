// The generated schema files linked into the program, and when each is
// registered with the generated pool.
//
// The generated code of this tree does not register its file during static
// initialisation (registering decodes the whole file to index its names, a
// cost that grew with every schema linked in). Instead each file is recorded
// here, a pointer to its descriptor table, and registered, its imports first:
//  - when its generated code first builds its descriptors (reflection, the
//    text and JSON forms, a descriptor() call); the linked files that extend
//    one of its messages are registered just before, so a message set or an
//    extendable message finds its extensions by number;
//  - when a lookup of net/proto2/schema_lookup.h needs it (by file name, by
//    symbol name, by extension number).
// The schema library includes this header from the generated code's units;
// it includes nothing.
#pragma once

namespace google::protobuf::internal {
struct DescriptorTable;
}  // namespace google::protobuf::internal

namespace proto2::internal {

// One linked schema file, recorded during static initialisation by the
// generated code in place of its registration. Only static objects of the
// generated code are made of this type.
class LinkedSchema {
 public:
  explicit LinkedSchema(const google::protobuf::internal::DescriptorTable* table);
  LinkedSchema(const LinkedSchema&) = delete;
  LinkedSchema& operator=(const LinkedSchema&) = delete;

  const google::protobuf::internal::DescriptorTable* table() const { return table_; }
  const LinkedSchema* next() const { return next_; }

 private:
  const google::protobuf::internal::DescriptorTable* table_;
  const LinkedSchema* next_;
};

// The last file recorded (the list runs to the first); null when none is.
// Complete once static initialisation is over.
const LinkedSchema* LinkedSchemas();

// Called by the generated code of `table` before it first builds the file's
// descriptors: registers the file and the linked files extending its messages,
// under the generated pool's lock (linked_schemas.cc says why).
void BeforeFirstBuild(const google::protobuf::internal::DescriptorTable* table);

}  // namespace proto2::internal
