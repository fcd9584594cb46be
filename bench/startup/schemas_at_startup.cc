// bench_startup_schemas: brings the program up as `prendix --version` does
// before it parses its flags (static initialisation and InitProgram) and
// prints how many schema files are linked, how many of them start-up left
// registered with the generated pool, and the size of their encoded
// descriptors, as one line of key=value fields a script can read.
#include <cstdio>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/generated_message_reflection.h>

#include "net/proto2/proto/linked_schemas.h"
#include "net/proto2/schema_lookup.h"
#include "offline/customer_onboard/prendix/setup/run.h"
#include "stats/numora/builtindata/builtindata.h"

int main() {
  prendix::InitProgram();
  // Counted before anything below can register a file.
  int registered = 0;
  size_t registered_bytes = 0;
  google::protobuf::DescriptorDatabase* database = google::protobuf::DescriptorPool::internal_generated_database();
  for (const auto* linked = proto2::internal::LinkedSchemas(); linked != nullptr; linked = linked->next()) {
    google::protobuf::FileDescriptorProto ignored;
    if (database->FindFileByName(linked->table()->filename, &ignored)) {
      ++registered;
      registered_bytes += static_cast<size_t>(linked->table()->size);
    }
  }
  std::printf("linked_files=%d linked_bytes=%zu registered_files=%d registered_bytes=%zu tag_decodes=%d\n",
              proto2::internal::LinkedFileCount(), proto2::internal::LinkedDescriptorBytes(), registered,
              registered_bytes, builtindata::internal::DecodeCount());
  return 0;
}
