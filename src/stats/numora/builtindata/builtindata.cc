// Decoding the built-in tag metadata and the key-to-ID table.
#include "stats/numora/builtindata/builtindata.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"
#include "stats/numora/builtindata/compressed_tags.h"
#include "stats/numora/builtindata/key_table.h"
#include "stats/numora/proto/tag_schemas.h"

namespace builtindata {
namespace {

using stats_numora::key_id_internal::KeyId;

// inflateInit2's window bits that accept only a gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr size_t kInflateChunk = 64 * 1024;

// Counts attempts, failed ones included. Relaxed order is enough because no other data is
// published through it.
std::atomic<int> decodes{0};

// The entries by key ID, filled by the one decoding and read-only afterwards.
std::unordered_map<int, stats_numora::TagMetadata>& byKeyID() {
  // Allocated once and not deleted, so references handed out stay usable while other statics are
  // destroyed at exit.
  static auto* table = new std::unordered_map<int, stats_numora::TagMetadata>;
  return *table;
}

unsigned char settingsOf(int key_id) {
  // An ID outside the table reads as 0, which has no bit set, so IsLayerLocal(-1) is false instead
  // of an out-of-range read.
  if (key_id < 0 || static_cast<size_t>(key_id) >= internal::kKeySettingsSize) return 0;
  return internal::kKeySettings[key_id];
}

std::string_view builtinStream() {
  return std::string_view(reinterpret_cast<const char*>(internal::kCompressedTagsProto),
                          internal::kCompressedTagsProtoSize);
}

// The entries by key ID, decoded from the built-in stream by the first caller.
const std::unordered_map<int, stats_numora::TagMetadata>& decoded() {
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled, which is why it can then be read
  // without a lock.
  std::call_once(once, [] { internal::FillKeyIDMap(builtinStream()); });
  return byKeyID();
}

core::Result<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return core::New("gzip: cannot start decompression");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    const size_t have = out.size();
    // Grow by a chunk, inflate into the new tail, then cut off the unused part. From have = 0, an
    // avail_out of 65436 after the call leaves 65536 - 65436 = 100 bytes.
    out.resize(have + kInflateChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    stream.avail_out = static_cast<uInt>(kInflateChunk);
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(have + kInflateChunk - stream.avail_out);
    // Without input left and without room used, the stream was cut short.
    if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
      inflateEnd(&stream);
      return core::New("gzip: unexpected EOF");
    }
  }
  // zlib leaves msg null for some failures, hence the fallback text. The copy is taken before
  // inflateEnd releases the stream.
  const std::string reason = stream.msg != nullptr ? stream.msg : "invalid stream";
  inflateEnd(&stream);
  // The loop ends at the first status other than Z_OK; Z_STREAM_END alone means that the gzip
  // trailer was reached and its checksum matched.
  if (status != Z_STREAM_END) return core::Errorf("gzip: %s", reason);
  return out;
}

}  // namespace

namespace internal {

core::Result<stats_numora::TagMetadataCollection> DecodeTagMetadata(std::string_view compressed) {
  decodes.fetch_add(1, std::memory_order_relaxed);
  core::Result<std::string> wire = gunzip(compressed);
  if (!wire.ok()) return wire.error();
  stats_numora::TagMetadataCollection collection;
  if (!collection.ParseFromString(*wire)) return core::New("proto: cannot parse invalid wire-format data");
  return collection;
}

void FillKeyIDMap(std::string_view compressed) {
  core::Result<stats_numora::TagMetadataCollection> collection = DecodeTagMetadata(compressed);
  if (!collection.ok()) logging::Exit("Cannot read Numora tag metadata:", collection.error());
  auto& table = byKeyID();
  table.reserve(collection->tag_metadata_size());
  for (stats_numora::TagMetadata& entry : *collection->mutable_tag_metadata()) {
    const int id = entry.key_id();
    table[id] = std::move(entry);
  }
}

int DecodeCount() { return decodes.load(std::memory_order_relaxed); }

}  // namespace internal

core::Result<stats_numora::TagMetadataCollection> TagMetadata() { return internal::DecodeTagMetadata(builtinStream()); }

std::pair<KeyId, bool> KeyID(std::string_view key) {
  const internal::KeyTableEntry* end = internal::kKeyTable + internal::kKeyTableSize;
  // The binary search needs the table in the order of string_view's operator<, which compares
  // bytes as unsigned. It yields the first key not less than the wanted one, possibly a longer
  // neighbour, so equality is tested below.
  const internal::KeyTableEntry* found = std::lower_bound(
      internal::kKeyTable, end, key, [](const internal::KeyTableEntry& entry, std::string_view k) { return entry.key < k; });
  if (found == end || found->key != key) return {stats_numora::key_id_internal::UNKNOWN_KEY_ID, false};
  return {static_cast<KeyId>(found->key_id), true};
}

// Row bit 1 plus layer-local bit 2 gives 3, and 3 & 2 is non-zero; a row with settings 5 gives 0
// and thus false.
bool IsLayerLocal(int key_id) { return (settingsOf(key_id) & internal::kKeyLayerLocal) != 0; }

std::vector<int> PropagatedByRPC() {
  std::vector<int> ids;
  for (size_t id = 0; id < internal::kKeySettingsSize; ++id) {
    // The index is the key ID, so walking upwards gives the sorted result without a sort.
    if ((internal::kKeySettings[id] & internal::kKeyPropagatesByRPC) != 0) ids.push_back(static_cast<int>(id));
  }
  return ids;
}

const std::unordered_map<int, stats_numora::TagMetadata>& MetadataByKeyID() { return decoded(); }

void InitBuiltinData() {
  PRENDIX_COMPONENT_INIT("stats/numora/builtindata") {
    logging::InitLog();
    stats_numora::InitTagSchemas();
  };
}

}  // namespace builtindata
