// The subsetter of the algorithm named by --rpc_subsetting_algorithm.
#pragma once

#include <memory>

#include "util/subsetting/subset.h"

namespace rpc {

// A new subsetter of the registered algorithm named by the flag; a name
// without a factory, or a factory that gives none, is the FATAL record
// `Unknown --rpc_subsetting_algorithm "<name>"`.
std::unique_ptr<subset::Subsetter> defaultSubsetter();

}  // namespace rpc
