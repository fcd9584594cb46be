// Keeps the equivalence annotation schema linked and registered.
#include "production/norvak/change_management/equivalence/annotation_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "production/norvak/change_management/equivalence/proto/annotation.pb.h"

namespace proto_equiv {

// Naming the generated descriptor table of annotation.proto gives the linker a reference to its
// generated code, which might otherwise be dropped when nothing else in the program uses it.
void InitAnnotationSchema() {
  PRENDIX_COMPONENT_INIT("production/norvak/change_management/equivalence") {
    proto2::KeepLinked(
        descriptor_table_production_2fnorvak_2fchange_5fmanagement_2fequivalence_2fproto_2fannotation_2eproto);
  };
}

}  // namespace proto_equiv
