// Registration of the data-content schema (package pgraph.attributes).
#pragma once

namespace pgraph::attributes {

void InitDataContentSchema();

}  // namespace pgraph::attributes
