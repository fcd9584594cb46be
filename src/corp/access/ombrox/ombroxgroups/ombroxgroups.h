// The access proxy's group lists, chosen once at static initialisation: the
// regular lists, or inside a partner-operated cloud the regular ones followed
// by that cloud's person-proxy frontends. The RPC core makes its proxy access
// list from Ombrox; the flag ombrox_roles defaults to All.
#pragma once

#include <string>
#include <vector>

namespace ombroxgroups {

struct Lists {
  std::vector<std::string> Ombrox;           // frontend groups
  std::vector<std::string> StreamingOmbrox;  // streaming frontend groups
  std::vector<std::string> All;              // Ombrox followed by StreamingOmbrox
};

// The lists for a process inside or outside a partner-operated cloud.
Lists chooseLists(bool inPartnerCloud);

// The lists chosen at static initialisation (empty before it).
const std::vector<std::string>& Ombrox();
const std::vector<std::string>& StreamingOmbrox();
const std::vector<std::string>& All();

// Brings up the component: runs the partner-cloud test (an error counts as
// outside) and chooses the lists.
void InitOmbroxGroups();

}  // namespace ombroxgroups
