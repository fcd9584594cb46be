// The key-to-ID table of the built-in tag metadata as the build generates it
// from the same data file as the compressed collection: read in place, nothing
// to decode.
#pragma once

#include <cstddef>
#include <string_view>

namespace builtindata::internal {

struct KeyTableEntry {
  std::string_view key;
  int key_id;
};

// Bits of a key ID's settings.
inline constexpr unsigned char kKeyRow = 1;         // a row has this key ID
inline constexpr unsigned char kKeyLayerLocal = 2;  // its row sets is_layer_local
inline constexpr unsigned char kKeyPropagatesByRPC = 4;  // its row allows propagation via RPC

// Every key once (a later row with the same key replaces an earlier one), in
// byte order of the keys.
extern const KeyTableEntry kKeyTable[];
extern const size_t kKeyTableSize;

// The settings of key IDs 0 to kKeySettingsSize - 1 (0: no row).
extern const unsigned char kKeySettings[];
extern const size_t kKeySettingsSize;

}  // namespace builtindata::internal
