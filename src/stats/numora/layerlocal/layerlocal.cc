// The layer-local tag key lists.
#include "stats/numora/layerlocal/layerlocal.h"

#include <mutex>
#include <utility>

#include "core/component.h"

namespace layerlocal {
namespace {

struct Lists {
  std::mutex mu;
  KeyIdList registeredTagKeys;  // appended to by a registration operation, which this program has not
  std::function<KeyIdList()> foreignTagKeys;
};

Lists& lists() {
  static auto* lists = new Lists;
  return *lists;
}

}  // namespace

void SetForeignTagKeys(std::function<KeyIdList()> foreign) {
  std::lock_guard lock(lists().mu);
  lists().foreignTagKeys = std::move(foreign);
}

KeyIdList TagKeys() {
  std::function<KeyIdList()> foreign;
  {
    std::lock_guard lock(lists().mu);
    if (!lists().foreignTagKeys) return lists().registeredTagKeys;
    foreign = lists().foreignTagKeys;
  }
  return foreign();
}

void InitLayerLocal() {
  PRENDIX_COMPONENT_INIT("stats/numora/layerlocal") { lists(); };
}

}  // namespace layerlocal
