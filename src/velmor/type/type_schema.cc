// Keeps the generated common types linked and registered.
#include "velmor/type/type_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "velmor/type/date.pb.h"
#include "velmor/type/datetime.pb.h"
#include "velmor/type/dayofweek.pb.h"
#include "velmor/type/postal_address.pb.h"
#include "velmor/type/timeofday.pb.h"

namespace velmor::type {

// Callers that find these types by name in the descriptor pool, without using the generated
// classes, depend on this call to have them linked. A new proto in this package needs its header
// included above and its own line here.
void InitTypeSchemas() {
  PRENDIX_COMPONENT_INIT("velmor/type") {
    proto2::KeepLinked(descriptor_table_velmor_2ftype_2fdate_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2ftype_2fdatetime_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2ftype_2ftimeofday_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2ftype_2fdayofweek_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2ftype_2fpostal_5faddress_2eproto);
  };
}

}  // namespace velmor::type
