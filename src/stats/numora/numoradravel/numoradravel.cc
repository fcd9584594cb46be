// Declaration of the stats-to-trace flags.
#include "stats/numora/numoradravel/numoradravel.h"

#include "base/flag/flag.h"
#include "core/component.h"

namespace numoradravel {
namespace {

// Registers the two stats-to-trace flags in a component initializer and keeps a pointer to each
// flag's value. The accessors dereference those pointers on each call, so InitNumoraDravel has to
// run before either one is used.
bool* numoraAddAnnotationsToDravel = nullptr;
int64_t* numoraDravelProtoInverseProbability = nullptr;

}  // namespace

bool NumoraAddAnnotationsToDravel() { return *numoraAddAnnotationsToDravel; }
int64_t NumoraDravelProtoInverseProbability() { return *numoraDravelProtoInverseProbability; }

void InitNumoraDravel() {
  PRENDIX_COMPONENT_INIT("stats/numora/numoradravel") {
    // The flag component comes up first because the two registrations below depend on it.
    flag::InitFlag();
    numoraAddAnnotationsToDravel = &flag::Bool(
        "numora_add_annotations_to_dravel", true,
        "If true, Numora resource usage and tag updates will be written as Dravel annotations.");
    numoraDravelProtoInverseProbability = &flag::Int64(
        "numora_dravel_proto_inverse_probability", 5,
        "The frequency of logging Numora operations to Dravel is reduced by this factor. Please do not change "
        "this value without first consulting the owners of both Numora and Dravel.");
  };
}

}  // namespace numoradravel
