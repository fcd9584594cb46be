// Names of code addresses from the symbol tables of the loaded ELF files, so
// that stack texts name functions of internal linkage too. Used on rare paths
// only: a file's table is read once, on its first look-up.
#pragma once

#include <cstdint>
#include <string>

namespace logging {

struct Symbol {
  std::string name;       // mangled; empty when unknown
  uintptr_t offset = 0;   // of the address from the function's entry
  std::string object;     // the ELF file holding the address
};

Symbol Symbolize(uintptr_t pc);

}  // namespace logging
