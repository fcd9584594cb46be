// Keeps the application-class schema linked and registered.
#include "pellar/common/app_class_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "pellar/common/app_class.pb.h"

namespace pellar {

void InitAppClassSchema() {
  PRENDIX_COMPONENT_INIT("pellar/common") {
    proto2::KeepLinked(descriptor_table_pellar_2fcommon_2fapp_5fclass_2eproto);
  };
}

}  // namespace pellar
