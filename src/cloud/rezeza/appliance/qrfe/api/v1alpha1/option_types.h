// Readiness of the option message types that the appliance API schema sets.
#pragma once

namespace cloud::rezeza::appliance::qrfe::api::v1alpha1 {

// Assigns the descriptors of every message type used as an option value in
// the schema, innermost first. A type generated for code size parses through
// reflection, so building the schema file while such a type has no descriptor
// yet would need the descriptor pool from inside the pool and never return.
// Idempotent; run before anything asks for this schema's descriptors.
void PrepareOptionTypes();

}  // namespace cloud::rezeza::appliance::qrfe::api::v1alpha1
