// Keeps the options of the JavaScript message encoding linked and registered.
#include "java/com/velmor/apps/jspb/jspb_schema.h"

#include "core/component.h"
#include "java/com/velmor/apps/jspb/jspb.pb.h"
#include "net/proto2/proto/schema_link.h"

namespace jspb {

void InitJspbSchema() {
  PRENDIX_COMPONENT_INIT("java/com/velmor/apps/jspb") {
    proto2::KeepLinked(descriptor_table_java_2fcom_2fvelmor_2fapps_2fjspb_2fjspb_2eproto);
  };
}

}  // namespace jspb
