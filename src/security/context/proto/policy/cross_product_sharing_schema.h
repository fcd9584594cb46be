// Registration of the cross-product sharing origin check (package
// cross_product_sharing).
#pragma once

namespace cross_product_sharing {

// Registers cross_product_sharing.proto after the usage-restriction options.
void InitCrossProductSharingSchema();

}  // namespace cross_product_sharing
