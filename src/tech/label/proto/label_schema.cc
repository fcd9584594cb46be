// Keeps key/value labels linked and registered.
#include "tech/label/proto/label_schema.h"

#include "core/component.h"
#include "java/com/velmor/apps/jspb/jspb_schema.h"
#include "net/proto2/proto/schema_link.h"
#include "tech/label/proto/label.pb.h"

namespace tech::label {

// Runs the jspb registration before handing label.proto's own descriptor table to KeepLinked, so
// the imported schema's init comes ahead of its importer's.
void InitLabelSchema() {
  PRENDIX_COMPONENT_INIT("tech/label/proto") {
    ::jspb::InitJspbSchema();
    proto2::KeepLinked(descriptor_table_tech_2flabel_2fproto_2flabel_2eproto);
  };
}

}  // namespace tech::label
