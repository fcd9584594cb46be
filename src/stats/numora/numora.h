// The stats tag component: stats tags and their context (handle.h), the
// tables that say which tags travel to the next hop, and the stats library's
// flags.
#pragma once

#include <string>

namespace numora {

// One stats tag.
struct Tag {
  std::string Key;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Brings the component up: the schemas and the built-in metadata, the flags,
// the by-ID table and the start-up check of the layer-local configuration.
void InitNumora();

}  // namespace numora
