// Registration of the productivity suite's data-policy annotations
// (apps_annotations).
#pragma once

namespace apps_annotations {

// Registers deskora_annotations.proto with its four options.
void InitDeskoraAnnotationsSchema();

}  // namespace apps_annotations
