// Keeps the generated safe-HTML wrapper types linked and registered.
#include "webutil/html/types/proto/html_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "webutil/html/types/proto/html.pb.h"

namespace webutil::html::types {

void InitHtmlTypesSchema() {
  PRENDIX_COMPONENT_INIT("webutil/html/types/proto") {
    ::datapol::InitDatapolAnnotations();
    proto2::KeepLinked(descriptor_table_webutil_2fhtml_2ftypes_2fproto_2fhtml_2eproto);
  };
}

}  // namespace webutil::html::types
