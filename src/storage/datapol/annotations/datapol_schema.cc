// Keeps the generated data-policy annotation files linked and registered.
#include "storage/datapol/annotations/datapol_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/proto2/proto/descriptor_schema.h"
#include "storage/datapol/annotations/proto/datapol_classification.pb.h"
#include "storage/datapol/annotations/proto/retention_annotations.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace datapol {

// Keeps the three generated annotation tables in the program by passing each to KeepLinked, which
// gives the linker a reference to them even when no other code uses their messages. The descriptor
// schema is initialised before them. A further annotation file needs its own line here, placed
// after the files it imports.
void InitDatapolAnnotations() {
  PRENDIX_COMPONENT_INIT("storage/datapol/annotations") {
    proto2::InitDescriptorSchema();
    // Imports first: semantic_annotations imports the other two.
    proto2::KeepLinked(descriptor_table_storage_2fdatapol_2fannotations_2fproto_2fretention_5fannotations_2eproto);
    proto2::KeepLinked(descriptor_table_storage_2fdatapol_2fannotations_2fproto_2fdatapol_5fclassification_2eproto);
    proto2::KeepLinked(descriptor_table_storage_2fdatapol_2fannotations_2fproto_2fsemantic_5fannotations_2eproto);
  };
}

}  // namespace datapol
