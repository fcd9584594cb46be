// Environment variables read as text.
#pragma once

#include <cstdlib>
#include <string>

namespace core {

// The value of the environment variable `name`; empty when it is unset.
inline std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace core
