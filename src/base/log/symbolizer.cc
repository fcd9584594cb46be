// ELF symbol-table look-up of code addresses.
#include "base/log/symbolizer.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/fileutil.h"

namespace logging {
namespace {

struct FunctionSymbol {
  uintptr_t start;  // relative to the file's load address
  uintptr_t size;
  uint64_t name;       // offset of the name in the mapped file
  uint64_t names_end;  // of its string table: the name ends at a NUL or here
};

// A file's function symbols, sorted by start. The names stay in the mapped
// file: a sanitized test executable has some 150,000 of them, and copying each
// into a string and sorting those was most of a fatal error's stack text
// (about a fifth of a death test's CPU).
struct SymbolTable {
  std::optional<core::MappedFile> file;  // kept mapped while the table lives
  std::vector<FunctionSymbol> functions;

  std::string NameOf(const FunctionSymbol& f) const {
    const char* name = file->bytes().data() + f.name;
    return std::string(name, strnlen(name, f.names_end - f.name));
  }
};

template <typename T>
bool ReadAt(std::string_view file, uint64_t at, T& out) {
  if (at > file.size() || sizeof(T) > file.size() - at) return false;
  std::memcpy(&out, file.data() + at, sizeof(T));
  return true;
}

// The function symbols of .symtab (or .dynsym when stripped), sorted.
SymbolTable LoadTable(const std::string& path) {
  SymbolTable table;
  core::Result<core::MappedFile> mapped = core::MappedFile::Open(path);
  if (!mapped.ok()) return table;
  const std::string_view file = mapped->bytes();
  Elf64_Ehdr eh;
  if (!ReadAt(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return table;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!ReadAt(file, eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return table;
  }
  std::vector<FunctionSymbol>& functions = table.functions;
  for (uint32_t wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const Elf64_Shdr& sh : sections) {
      if (sh.sh_type != wanted || sh.sh_link >= sections.size()) continue;
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      if (strtab.sh_offset > file.size() || strtab.sh_size > file.size() - strtab.sh_offset) continue;
      functions.reserve(functions.size() + std::min<uint64_t>(sh.sh_size, file.size()) / sizeof(Elf64_Sym));
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!ReadAt(file, sh.sh_offset + off, sym)) break;
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
        functions.push_back(
            {sym.st_value, sym.st_size, strtab.sh_offset + sym.st_name, strtab.sh_offset + strtab.sh_size});
      }
    }
    if (!functions.empty()) break;
  }
  std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  table.file = std::move(*mapped);
  return table;
}

const SymbolTable& TableOf(const std::string& path) {
  static std::mutex mu;
  static auto* tables = new std::map<std::string, std::unique_ptr<SymbolTable>>();
  std::lock_guard lock(mu);
  auto& table = (*tables)[path];
  if (!table) table = std::make_unique<SymbolTable>(LoadTable(path));
  return *table;
}

}  // namespace

Symbol Symbolize(uintptr_t pc) {
  Symbol s;
  Dl_info info{};
  // A return address points after the call; look up the call itself.
  if (dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0 || info.dli_fname == nullptr) return s;
  s.object = info.dli_fname;
  const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const std::string path = s.object.find('/') == std::string::npos ? "/proc/self/exe" : s.object;
  const SymbolTable& table = TableOf(path);
  const std::vector<FunctionSymbol>& functions = table.functions;
  // Position-independent files are linked at 0; others at their own address.
  const bool relative = base != 0 && !functions.empty() && functions.front().start < base;
  const uintptr_t rel = relative ? pc - 1 - base : pc - 1;
  auto it = std::upper_bound(functions.begin(), functions.end(), rel,
                             [](uintptr_t v, const FunctionSymbol& f) { return v < f.start; });
  if (it != functions.begin()) {
    --it;
    if (rel < it->start + std::max<uintptr_t>(it->size, 1)) {
      s.name = table.NameOf(*it);
      s.offset = rel + 1 - it->start;
      return s;
    }
  }
  if (info.dli_sname) {
    s.name = info.dli_sname;
    s.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  return s;
}

}  // namespace logging
