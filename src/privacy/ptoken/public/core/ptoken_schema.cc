// Keeps the policy-token schema linked and registered.
#include "privacy/ptoken/public/core/ptoken_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "privacy/ptoken/public/core/ptoken.pb.h"
#include "storage/datapol/annotations/datapol_schema.h"

namespace ptoken {

// Runs inside the component initialiser and calls the data-policy annotation initialiser before
// linking the descriptor table of ptoken.proto, so the annotations are set up before the token
// schema.
void InitPTokenSchema() {
  PRENDIX_COMPONENT_INIT("privacy/ptoken/public/core") {
    datapol::InitDatapolAnnotations();
    proto2::KeepLinked(descriptor_table_privacy_2fptoken_2fpublic_2fcore_2fptoken_2eproto);
  };
}

}  // namespace ptoken
