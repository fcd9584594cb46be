// Keeps the stats tag schemas linked and registered.
#include "stats/numora/proto/tag_schemas.h"

#include "core/component.h"
#include "monitoring/tallyz/api/distribution_schema.h"
#include "net/proto2/bridge/message_set.h"
#include "net/proto2/proto/schema_link.h"
#include "stats/numora/proto/builtin_views.pb.h"
#include "stats/numora/proto/grpclb_data.pb.h"
#include "stats/numora/proto/numora.pb.h"
#include "stats/numora/proto/key_id.pb.h"
#include "stats/numora/proto/tag_metadata.pb.h"
#include "stats/numora/proto/tag_propagation.pb.h"
#include "stats/numora/proto/tag_set.pb.h"
#include "stats/numora/proto/view.pb.h"
#include "storage/datapol/annotations/datapol_schema.h"

namespace stats_numora {

// Brings up the stats schemas in dependency order inside one component initializer. It first
// starts the annotation schema, then alternates between naming generated descriptor tables and
// starting the schemas that later files build on. Naming a table gives the linker a reference to
// its object file, which could otherwise be dropped from a static library along with its
// registration.
void InitTagSchemas() {
  PRENDIX_COMPONENT_INIT("stats/numora/proto") {
    ::datapol::InitDatapolAnnotations();
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2ftag_5fpropagation_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2fkey_5fid_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2ftag_5fset_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2ftag_5fmetadata_2eproto);
    tallyz::InitDistributionSchema();
    // The message-set schema precedes the resource-usage schema, whose messages are carried as
    // MessageSet extensions.
    proto2::bridge::InitMessageSet();
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2fnumora_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2fview_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2fbuiltin_5fviews_2eproto);
    proto2::KeepLinked(descriptor_table_stats_2fnumora_2fproto_2fgrpclb_5fdata_2eproto);
  };
}

}  // namespace stats_numora
