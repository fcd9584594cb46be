// Fuzz target of the machine identity reader: any machine identity file gives
// an owner or an error value, never a crash or an exception; an owner is the
// owner prefix and a user name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/temp_dir.h"
#include "security/prodid/drelk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::TempDir* dir = new core::TempDir("drelk_fuzz");
  std::ofstream(dir->path() + "/machine_identity.pb", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const core::Result<std::string> owner = drelk::PathSpec::Custom(dir->path()).Owner();
  if (owner.ok() && !owner->starts_with("wendriluser/")) std::abort();
  return 0;
}
