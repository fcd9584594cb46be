// Registration of the approved-attribute schema (package privacy.context).
#pragma once

namespace privacy::context {

// Registers approved_attribute.proto after the processing purposes and the
// privacy documentation.
void InitApprovedAttributeSchema();

}  // namespace privacy::context
