// The stats tag keys that code in the process declares layer-local. Nothing in
// this program registers one; components linked in from outside may answer
// their own list through a foreign-keys function, which then replaces the
// registered list.
#pragma once

#include <functional>
#include <vector>

#include "stats/numora/proto/key_id.pb.h"

namespace layerlocal {

using KeyIdList = std::vector<stats_numora::key_id_internal::KeyId>;

// Installs the function answering the layer-local keys of outside components;
// an empty function removes it. Set before the start-up hooks run.
void SetForeignTagKeys(std::function<KeyIdList()> foreign);

// The list in force: the foreign function's list when one is installed, else
// the registered list (empty in this program).
KeyIdList TagKeys();

// Starts with empty lists and no foreign function.
void InitLayerLocal();

}  // namespace layerlocal
