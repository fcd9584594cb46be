// The record of linked schema files, the index of their names, and the
// lookups that register what they need. Part of the schema library: the
// generated code calls into it.
#include "net/proto2/proto/linked_schemas.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/message.h>

#include "net/proto2/schema_lookup.h"

namespace proto2 {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;
using google::protobuf::internal::DescriptorTable;

namespace internal {
namespace {

// Written during static initialisation only, by the generated code.
const LinkedSchema* head = nullptr;

// Reads the few fields of an encoded descriptor the index needs, skipping the
// rest by their lengths. The bytes are the compiler's output, but a damaged
// field only ends the reading of its file.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The next field's number and wire type; false at the end or on damage.
  bool Next(uint32_t& field, uint32_t& type) {
    uint64_t tag = 0;
    if (at_ == end_ || !varint(tag)) return false;
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<uint32_t>(tag & 7);
    return true;
  }

  bool Varint(uint64_t& out) { return varint(out); }

  // The payload of a length-delimited field; false on damage.
  bool Bytes(std::string_view& out) {
    uint64_t size = 0;
    if (!varint(size) || size > static_cast<uint64_t>(end_ - at_)) return false;
    out = std::string_view(at_, static_cast<size_t>(size));
    at_ += size;
    return true;
  }

  bool Skip(uint32_t type) {
    uint64_t ignored = 0;
    std::string_view payload;
    switch (type) {
      case 0: return varint(ignored);
      case 1: return advance(8);
      case 2: return Bytes(payload);
      case 5: return advance(4);
      default: return false;  // groups never occur in descriptors
    }
  }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const auto byte = static_cast<uint8_t>(*at_++);
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) return false;
    at_ += n;
    return true;
  }

  const char* at_;
  const char* end_;
};

// The name (field 1) of an encoded message, enum, service or field.
std::string_view nameOf(std::string_view encoded) {
  WireReader reader(encoded);
  uint32_t field = 0;
  uint32_t type = 0;
  while (reader.Next(field, type)) {
    std::string_view value;
    if (field == 1 && type == 2) return reader.Bytes(value) ? value : std::string_view();
    if (!reader.Skip(type)) break;
  }
  return {};
}

struct Extension {
  std::string_view extendee;  // empty when the declaration has none
  int number = 0;
};

// The extendee (field 2, without its leading dot) and the number (field 3) of
// an encoded extension.
Extension extensionOf(std::string_view encoded) {
  Extension extension;
  WireReader reader(encoded);
  uint32_t field = 0;
  uint32_t type = 0;
  while (reader.Next(field, type)) {
    std::string_view value;
    uint64_t number = 0;
    if (field == 2 && type == 2) {
      if (!reader.Bytes(value)) break;
      if (!value.empty() && value.front() == '.') value.remove_prefix(1);
      extension.extendee = value;
    } else if (field == 3 && type == 0) {
      if (!reader.Varint(number)) break;
      extension.number = static_cast<int>(number);
    } else if (!reader.Skip(type)) {
      break;
    }
  }
  return extension;
}

struct Index {
  std::unordered_map<std::string_view, const DescriptorTable*> byFile;
  // Package-qualified names of the top-level declarations and of every message.
  std::unordered_map<std::string, const DescriptorTable*> bySymbol;
  // Extendee full name -> the linked files that extend it.
  std::unordered_map<std::string, std::vector<const DescriptorTable*>> extendersByName;
  // Extendee full name and extension number -> the linked files declaring it.
  std::map<std::pair<std::string, int>, std::vector<const DescriptorTable*>, std::less<>> extendersByNumber;
  // Linked file -> the other linked files that extend one of its messages.
  std::unordered_map<const DescriptorTable*, std::vector<const DescriptorTable*>> extendersOfFile;
  size_t bytes = 0;
  int files = 0;
  // The newest record indexed: records made later (a static initialiser that
  // used a schema before the last generated file recorded itself) are added
  // at the next use.
  const LinkedSchema* seen = nullptr;
};

void addExtension(Index& index, const DescriptorTable* table, const Extension& extension) {
  if (extension.extendee.empty()) return;
  auto& list = index.extendersByName[std::string(extension.extendee)];
  if (list.empty() || list.back() != table) list.push_back(table);
  auto& numbered = index.extendersByNumber[{std::string(extension.extendee), extension.number}];
  if (numbered.empty() || numbered.back() != table) numbered.push_back(table);
}

// A message and its nested messages: their names, and the extensions declared
// inside them. `path` holds the enclosing scope's full name and is given back
// unchanged; the names are built in it, so only the index's own copies are
// allocated.
void indexMessage(Index& index, const DescriptorTable* table, std::string& path, std::string_view encoded) {
  const size_t scope = path.size();
  path += '.';
  path += nameOf(encoded);
  index.bySymbol.try_emplace(path, table);
  WireReader reader(encoded);
  uint32_t field = 0;
  uint32_t type = 0;
  while (reader.Next(field, type)) {
    std::string_view value;
    if (type == 2 && (field == 3 || field == 6)) {
      if (!reader.Bytes(value)) break;
      if (field == 3) indexMessage(index, table, path, value);
      if (field == 6) addExtension(index, table, extensionOf(value));
    } else if (!reader.Skip(type)) {
      break;
    }
  }
  path.resize(scope);
}

void indexFile(Index& index, const DescriptorTable* table) {
  index.byFile.emplace(table->filename, table);
  index.bytes += static_cast<size_t>(table->size);
  ++index.files;
  const std::string_view encoded(table->descriptor, static_cast<size_t>(table->size));
  std::string package;
  std::vector<std::string_view> messages;
  std::string path;
  WireReader reader(encoded);
  uint32_t field = 0;
  uint32_t type = 0;
  while (reader.Next(field, type)) {
    std::string_view value;
    if (type != 2) {
      if (!reader.Skip(type)) break;
      continue;
    }
    if (!reader.Bytes(value)) break;
    switch (field) {
      case 2: package = std::string(value); break;
      case 4: messages.push_back(value); break;
      case 5:  // enum
      case 6:  // service
      case 7:  // extension
      {
        const std::string_view name = nameOf(value);
        if (!name.empty()) {
          path = package;
          if (!package.empty()) path += '.';
          path += name;
          index.bySymbol.try_emplace(path, table);
        }
        if (field == 7) addExtension(index, table, extensionOf(value));
        break;
      }
      default: break;
    }
  }
  // The package comes before the declarations in the compiler's output, but
  // the messages are indexed after the whole file all the same.
  for (const std::string_view message : messages) {
    if (package.empty()) {
      index.bySymbol.try_emplace(std::string(nameOf(message)), table);
    } else {
      path = package;
      indexMessage(index, table, path, message);
    }
  }
}

// The linked file declaring `name` or the scope that holds it, or null.
const DescriptorTable* fileOfSymbol(const Index& index, std::string_view name) {
  std::string prefix(name);
  while (!prefix.empty()) {
    const auto found = index.bySymbol.find(prefix);
    if (found != index.bySymbol.end()) return found->second;
    const size_t dot = prefix.rfind('.');
    if (dot == std::string::npos) break;
    prefix.resize(dot);
  }
  return nullptr;
}

void refresh(Index& index) {
  if (index.seen == head) return;
  for (const LinkedSchema* linked = head; linked != index.seen; linked = linked->next()) {
    indexFile(index, linked->table());
  }
  index.seen = head;
  index.extendersOfFile.clear();
  for (const auto& [extendee, extenders] : index.extendersByName) {
    const DescriptorTable* file = fileOfSymbol(index, extendee);
    if (file == nullptr) continue;  // a library's message (the options)
    for (const DescriptorTable* extender : extenders) {
      if (extender != file) index.extendersOfFile[file].push_back(extender);
    }
  }
}

std::mutex indexMu;

// The one index of the process (each reader below is its own instantiation of
// withIndex, so the index cannot live there).
Index& theIndex() {
  static auto* index = new Index;
  return *index;
}

// Runs `read` on the index, brought up to date, under its lock. Registering
// a file never happens under this lock: it may build descriptors, whose
// generated code comes back here.
template <typename Read>
auto withIndex(Read read) {
  std::lock_guard lock(indexMu);
  Index& index = theIndex();
  refresh(index);
  return read(static_cast<const Index&>(index));
}

// Registration. protobuf's generated database has no lock of its own: the
// generated pool reads it under the pool's lock (and its first reads after an
// addition reorder its index), while the library's registration path adds to
// it under another lock. So a linked file is added here only while the pool's
// lock is held, by the database below: the generated pool is given, during
// static initialisation, an underlay pool of ours that reads it, and the pool
// asks its underlay, under its lock, each time a lookup by file name or by
// symbol misses, before it reads its own database. That database registers
// what the lookup needs, finds nothing itself, and the pool goes on to read
// its own database as ever. Registrations no lookup asks for (a file before
// its generated code builds it, the files extending its messages, the files
// declaring an extension number) are asked for by a lookup of a name no file
// has, with the files to register held by the asking thread.

// That name: no schema file is named so. Each request makes its own string
// of it (short enough to need no allocation) rather than reading one shared
// string made on first use.
constexpr std::string_view kRequestName = "(to register)";

// The files this thread asks to register; set only for its own request.
thread_local const std::vector<const DescriptorTable*>* asked = nullptr;

// Whether the message factory knows every linked file. The factory reads its
// map of files without a lock (it expects the map filled during static
// initialisation), so the map is filled once, under the pool's lock, before
// the pool builds its first file: the factory is asked only for the types of
// a built file. A file recorded after that, during static initialisation,
// tells the factory itself.
std::atomic<bool> factoryKnowsAll{false};

// Tells the message factory of `table`, once. Only of a file this code adds
// to the pool: a file registered already (a test executable's copy of the
// generated code that registers itself) told the factory itself.
void tellFactory(const DescriptorTable* table) {
  static auto* told = new std::unordered_set<const DescriptorTable*>;
  if (told->insert(table).second) google::protobuf::MessageFactory::InternalRegisterGeneratedFile(table);
}

// Adds `table`'s file to the generated database, its imports first. Under the
// pool's lock only; the library's own files registered themselves during
// static initialisation.
void addToPool(const DescriptorTable* table) {
  if (table->is_initialized) return;
  table->is_initialized = true;
  tellFactory(table);
  for (int i = 0; i < table->num_deps; ++i) {
    if (table->deps[i] != nullptr) addToPool(table->deps[i]);
  }
  DescriptorPool::InternalAddGeneratedFile(table->descriptor, table->size);
}

const DescriptorTable* linkedFile(std::string_view name) {
  return withIndex([name](const Index& index) -> const DescriptorTable* {
    const auto found = index.byFile.find(name);
    return found == index.byFile.end() ? nullptr : found->second;
  });
}

// The underlay's database: called only by the generated pool, under its lock.
class RegisteringDatabase final : public google::protobuf::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& name, FileDescriptorProto* /*found*/) override {
    tellFactoryOnce();
    if (asked != nullptr && name == kRequestName) {
      for (const DescriptorTable* table : *asked) addToPool(table);
      asked = nullptr;
    } else if (const DescriptorTable* table = linkedFile(name)) {
      addToPool(table);
    }
    return false;
  }
  bool FindFileContainingSymbol(const std::string& name, FileDescriptorProto* /*found*/) override {
    tellFactoryOnce();
    if (const DescriptorTable* table = withIndex([&name](const Index& index) { return fileOfSymbol(index, name); })) {
      addToPool(table);
    }
    return false;
  }
  bool FindFileContainingExtension(const std::string& /*extendee*/, int /*number*/,
                                   FileDescriptorProto* /*found*/) override {
    return false;  // the pool never asks its underlay's database for these
  }

 private:
  static void tellFactoryOnce() {
    if (factoryKnowsAll.load(std::memory_order_relaxed)) return;
    google::protobuf::internal::InitProtobufDefaults();
    for (const LinkedSchema* linked = head; linked != nullptr; linked = linked->next()) {
      if (!linked->table()->is_initialized) tellFactory(linked->table());
    }
    factoryKnowsAll.store(true, std::memory_order_relaxed);
  }
};

// Puts the underlay under the generated pool; before any lookup in it, so
// during static initialisation, by the first file recorded (or the first use,
// should a static initialiser use a schema before any file is recorded).
void installUnderlay() {
  static const bool installed = [] {
    auto* underlay = new DescriptorPool(new RegisteringDatabase);
    DescriptorPool::internal_generated_pool()->internal_set_underlay(underlay);
    return true;
  }();
  (void)installed;
}

// Registers `tables`' files (each with its imports) under the generated
// pool's lock, without building them.
void registerFiles(const std::vector<const DescriptorTable*>& tables) {
  if (tables.empty()) return;
  installUnderlay();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const std::string request(kRequestName);
  asked = &tables;
  pool->FindFileByName(request);
  if (asked != nullptr) {
    // The pool did not ask its underlay (a library that looks up otherwise):
    // registering without the pool's lock is the fault this code prevents.
    std::fprintf(stderr, "the generated pool did not ask its underlay to register linked schema files\n");
    std::abort();
  }
}

std::vector<const DescriptorTable*> extendersNamed(std::string_view extendee) {
  return withIndex([extendee](const Index& index) {
    const auto found = index.extendersByName.find(std::string(extendee));
    return found == index.extendersByName.end() ? std::vector<const DescriptorTable*>() : found->second;
  });
}

std::vector<const DescriptorTable*> extendersNumbered(std::string_view extendee, int number) {
  return withIndex([extendee, number](const Index& index) {
    const auto found = index.extendersByNumber.find(std::pair<std::string, int>(extendee, number));
    return found == index.extendersByNumber.end() ? std::vector<const DescriptorTable*>() : found->second;
  });
}

std::vector<const DescriptorTable*> allLinked() {
  std::vector<const DescriptorTable*> tables;
  for (const LinkedSchema* linked = head; linked != nullptr; linked = linked->next()) tables.push_back(linked->table());
  return tables;
}

}  // namespace

LinkedSchema::LinkedSchema(const DescriptorTable* table) : table_(table), next_(head) {
  installUnderlay();
  if (factoryKnowsAll.load(std::memory_order_relaxed) && !table->is_initialized) tellFactory(table);
  head = this;
}

const LinkedSchema* LinkedSchemas() { return head; }

void BeforeFirstBuild(const DescriptorTable* table) {
  registerFiles(withIndex([table](const Index& index) {
    std::vector<const DescriptorTable*> tables{table};
    const auto found = index.extendersOfFile.find(table);
    if (found != index.extendersOfFile.end()) tables.insert(tables.end(), found->second.begin(), found->second.end());
    return tables;
  }));
}

int LinkedFileCount() {
  return withIndex([](const Index& index) { return index.files; });
}
size_t LinkedDescriptorBytes() {
  return withIndex([](const Index& index) { return index.bytes; });
}

void RegisterAllLinked() { registerFiles(allLinked()); }

}  // namespace internal

// A lookup by file name or by symbol registers what it needs itself: the pool
// asks its underlay when it misses.

const google::protobuf::FileDescriptor* FindFile(std::string_view name) {
  internal::installUnderlay();
  return DescriptorPool::generated_pool()->FindFileByName(std::string(name));
}

const google::protobuf::Descriptor* FindMessage(std::string_view full_name) {
  internal::installUnderlay();
  return DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
}

const google::protobuf::EnumDescriptor* FindEnum(std::string_view full_name) {
  internal::installUnderlay();
  return DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(full_name));
}

const google::protobuf::FieldDescriptor* FindExtensionByName(std::string_view full_name) {
  internal::installUnderlay();
  return DescriptorPool::generated_pool()->FindExtensionByName(std::string(full_name));
}

void RegisterExtensionsOf(const google::protobuf::Descriptor* extendee) {
  if (extendee != nullptr) internal::registerFiles(internal::extendersNamed(extendee->full_name()));
}

const google::protobuf::FieldDescriptor* FindExtension(const google::protobuf::Descriptor* extendee, int number) {
  if (extendee == nullptr) return nullptr;
  internal::registerFiles(internal::extendersNumbered(extendee->full_name(), number));
  return DescriptorPool::generated_pool()->FindExtensionByNumber(extendee, number);
}

bool IsGeneratedPool(const DescriptorPool* pool) {
  static const DescriptorPool* const generated = DescriptorPool::generated_pool();
  return pool == generated;
}

const DescriptorPool* CompletePool() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<const DescriptorTable*> tables = internal::allLinked();
    internal::registerFiles(tables);
    for (const DescriptorTable* table : tables) DescriptorPool::generated_pool()->FindFileByName(table->filename);
  });
  return DescriptorPool::generated_pool();
}

}  // namespace proto2
