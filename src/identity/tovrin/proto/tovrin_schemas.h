// Registration of the identity-minting schemas: the platform options
// (package tovrin.options) and the universe (package tovrin).
#pragma once

namespace tovrin {
namespace options {

// Registers platform_options.proto: the ten enum value options.
void InitPlatformOptionsSchema();

}  // namespace options

// Registers universe.proto after the platform options it sets.
void InitUniverseSchema();

}  // namespace tovrin
