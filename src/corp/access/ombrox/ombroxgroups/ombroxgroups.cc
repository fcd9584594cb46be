// Choosing the access-proxy group lists.
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"

#include "core/component.h"
#include "corp/access/ombrox/locality/locality.h"
#include "corp/access/ombrox/ombroxgroups/group_names.h"

namespace ombroxgroups {
namespace {

// Builds the group lists and keeps the chosen ones in a single process-wide object.
// InitOmbroxGroups fills it from the locality answer, and the accessors return references into it,
// so they show empty lists until then.
Lists& chosen() {
  // Never deleted, so the references handed out stay valid during static destruction.
  static auto* lists = new Lists;
  return *lists;
}

template <typename Names>
void append(std::vector<std::string>& out, const Names& names) {
  for (std::string_view name : names) out.emplace_back(name);
}

}  // namespace

Lists chooseLists(bool inPartnerCloud) {
  Lists lists;
  append(lists.Ombrox, names::kFrontends);
  append(lists.StreamingOmbrox, names::kStreamingFrontends);
  if (inPartnerCloud) {
    append(lists.Ombrox, names::kPartnerFrontends);
    append(lists.StreamingOmbrox, names::kPartnerStreamingFrontends);
  }
  // Joined only after the partner names are in, or All would lack them.
  lists.All = lists.Ombrox;
  lists.All.insert(lists.All.end(), lists.StreamingOmbrox.begin(), lists.StreamingOmbrox.end());
  return lists;
}

const std::vector<std::string>& Ombrox() { return chosen().Ombrox; }
const std::vector<std::string>& StreamingOmbrox() { return chosen().StreamingOmbrox; }
const std::vector<std::string>& All() { return chosen().All; }

void InitOmbroxGroups() {
  PRENDIX_COMPONENT_INIT("corp/access/ombrox/ombroxgroups") {
    locality::InitLocality();
    // Only the flag is used: a failed lookup leaves it false and its error is dropped here.
    chosen() = chooseLists(locality::IsRunningInNORVAK().inNORVAK);
  };
}

}  // namespace ombroxgroups
