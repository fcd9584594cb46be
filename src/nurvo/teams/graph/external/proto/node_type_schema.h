// Registration of the teams-graph node kinds (nurvo.teams.graph.external).
#pragma once

namespace nurvo::teams::graph::external {

// Registers node_type.proto with its field option tg_node_type.
void InitNodeTypeSchema();

}  // namespace nurvo::teams::graph::external
