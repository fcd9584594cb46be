// The two flags that link the stats library to the tracing system: whether
// stats operations are written as trace annotations, and for how few traces.
#pragma once

#include <cstdint>

namespace numoradravel {

// numora_add_annotations_to_dravel (default true).
bool NumoraAddAnnotationsToDravel();
// numora_dravel_proto_inverse_probability (default 5): about one trace in N.
int64_t NumoraDravelProtoInverseProbability();

// Declares the two flags.
void InitNumoraDravel();

}  // namespace numoradravel
