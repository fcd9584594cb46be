// The GNU build-id note of an ELF executable.
#include <elf.h>

#include <cstring>
#include <optional>

#include "base/build/build_info.h"
#include "core/fileutil.h"
#include "core/format.h"

namespace build {
namespace {

// Finds the build ID by mapping the file, walking its section header table and searching each note
// section in file order. The first GNU build-id note ends the search, and its bytes are copied
// out, so the result does not depend on the mapping. A malformed note met before that ends the
// search with an error, while a file without such a note gives an empty vector.
constexpr uint32_t kBuildIdType = 3;  // NT_GNU_BUILD_ID
constexpr size_t kNoteHeader = 12;

// Rounds up to a multiple of 4, so 4 stays 4 and 5 becomes 8.
size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

uint32_t Word(const uint8_t* p, bool big_endian) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big_endian ? __builtin_bswap32(v) : v;
}

// Walks the notes of one section; sets `found` when a build-id note is there.
core::Error WalkNotes(size_t index, const uint8_t* data, size_t size, bool big_endian,
                      std::optional<std::vector<uint8_t>>& found) {
  while (size > 0) {
    if (size < kNoteHeader) return core::Errorf("note section %d too short (%d<12)", index, size);
    const uint32_t namesz = Word(data, big_endian);
    const uint32_t descsz = Word(data + 4, big_endian);
    const uint32_t type = Word(data + 8, big_endian);
    const size_t len = kNoteHeader + Align4(namesz) + Align4(descsz);
    if (size < len) {
      return core::Errorf("note section %d too short for header (%d < 12 + align(%d,4) + align(%d,4))", index, size,
                          namesz, descsz);
    }
    // Type numbers belong to the note's owner, so the name must match too; its size of 4 counts
    // the closing NUL. The length check above keeps these reads inside the section.
    if (type == kBuildIdType && namesz == 4 && std::memcmp(data + kNoteHeader, "GNU\0", 4) == 0) {
      const uint8_t* desc = data + kNoteHeader + Align4(namesz);
      found = std::vector<uint8_t>(desc, desc + descsz);
      return {};
    }
    data += len;
    size -= len;
  }
  return {};
}

}  // namespace

core::Result<std::vector<uint8_t>> BuildIDOf(const std::string& path) {
  core::Result<core::MappedFile> mapped = core::MappedFile::Open(path);
  if (!mapped.ok()) return mapped.error();
  const std::string_view file = mapped->bytes();
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    return core::New("bad magic number");
  }
  const bool big_endian = bytes[EI_DATA] == ELFDATA2MSB;
  // The headers below are copied as they stand and read in the host's order, so a big-endian file
  // is refused here.
  if (big_endian) return core::New("unsupported byte order");
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes, sizeof eh);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const uint64_t at = eh.e_shoff + i * uint64_t{eh.e_shentsize};
    if (eh.e_shentsize < sizeof(Elf64_Shdr) || at + sizeof(Elf64_Shdr) > file.size()) {
      return core::New("invalid section header table");
    }
    Elf64_Shdr sh;
    std::memcpy(&sh, bytes + at, sizeof sh);
    if (sh.sh_type != SHT_NOTE) continue;
    // Comparing the offset first keeps the subtraction from wrapping below zero.
    if (sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset) return core::New("unexpected EOF");
    std::optional<std::vector<uint8_t>> found;
    if (core::Error err = WalkNotes(i, bytes + sh.sh_offset, sh.sh_size, big_endian, found)) return err;
    if (found) return *found;
  }
  return std::vector<uint8_t>{};
}

core::Result<std::vector<uint8_t>> LinkerBuildID() { return BuildIDOf("/proc/self/exe"); }

}  // namespace build
