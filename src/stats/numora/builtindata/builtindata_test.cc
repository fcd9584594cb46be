// The built-in tag metadata as generated from the data file: its counts, its
// telling rows, the generated key table against the decoded rows, and a
// damaged stream at start-up.
#include "stats/numora/builtindata/builtindata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/log/log_init.h"

namespace builtindata {
namespace {

using stats_numora::TagMetadata;
using stats_numora::TagPropagation;

TEST(BuiltinDataTest, CollectionCountsAndFields) {
  InitBuiltinData();
  const auto collection = builtindata::TagMetadata();
  ASSERT_TRUE(collection.ok()) << collection.error().Message();
  EXPECT_EQ(collection->tag_metadata_size(), 2673);
  std::set<int> ids;
  std::map<std::string, int> counts;
  for (const TagMetadata& entry : collection->tag_metadata()) {
    EXPECT_TRUE(entry.has_key() && entry.has_key_id() && entry.has_contains_pii()) << entry.key();
    EXPECT_TRUE(entry.owner().empty() && entry.description().empty() && entry.links_to_shared_design_docs().empty());
    EXPECT_TRUE(ids.insert(entry.key_id()).second) << entry.key_id();
    EXPECT_LE(entry.key_id(), 2698);
    for (const int via : entry.allow_propagation_via()) ++counts[TagPropagation::AllowVia_Name(via)];
    const std::pair<const char*, bool> flags[] = {
        {"propagate_to_d", entry.propagate_to_d()},         {"is_layer_local", entry.is_layer_local()},
        {"allow_long_value", entry.allow_long_value()},     {"exclude_from_stats", entry.exclude_from_stats()},
        {"track_tag_loss", entry.track_tag_loss()},         {"contains_pii", entry.contains_pii()},
        {"critical", entry.critical()},                     {"is_legacy", entry.is_legacy()}};
    for (const auto& [name, set] : flags) counts[name] += set ? 1 : 0;
  }
  const std::map<std::string, int> want = {
      {"RPC", 1177},           {"QUEUE", 1087},          {"STORAGE", 10},     {"propagate_to_d", 289},
      {"is_layer_local", 204}, {"allow_long_value", 147}, {"exclude_from_stats", 135}, {"track_tag_loss", 40},
      {"contains_pii", 13},    {"critical", 6},          {"is_legacy", 0}};
  EXPECT_EQ(counts, want);
}

// The rows the stats library relies on, in text form of their settings.
std::string Settings(const TagMetadata& entry) {
  std::string out = std::to_string(entry.key_id());
  for (const int via : entry.allow_propagation_via()) out += " " + TagPropagation::AllowVia_Name(via);
  if (entry.critical()) out += " critical";
  if (entry.propagate_to_d()) out += " propagate_to_d";
  if (entry.allow_long_value()) out += " long";
  if (entry.is_layer_local() || entry.contains_pii() || entry.exclude_from_stats() || entry.track_tag_loss()) {
    out += " other";
  }
  return out;
}

TEST(BuiltinDataTest, TellingRowsAndKeyLookup) {
  InitBuiltinData();
  const auto collection = builtindata::TagMetadata();
  ASSERT_TRUE(collection.ok());
  std::map<std::string, std::string> rows;
  for (const TagMetadata& entry : collection->tag_metadata()) rows[entry.key()] = Settings(entry);
  const std::pair<const char*, const char*> want[] = {
      {"unknown_key_id", "0"},
      {"pellaruser", "1 long"},
      {"pellarjob", "2 long"},
      {"pellarcell", "3"},
      {"pellartask", "4"},
      {"originator", "5 RPC QUEUE propagate_to_d long"},
      {"caller", "6 long"},
      {"method", "7 long"},
      {"cid", "8 RPC critical propagate_to_d long"},
      {"cidc", "9 RPC critical propagate_to_d"},
      {"nic", "10"},
      {"rpc", "11 RPC QUEUE propagate_to_d"},
      {"IncomingMethod", "12 long"},
      {"OpStatus", "13"},
  };
  for (const auto& [key, settings] : want) {
    EXPECT_EQ(rows[key], settings) << key;
    const auto [id, found] = KeyID(key);
    EXPECT_TRUE(found) << key;
    EXPECT_EQ(std::to_string(id), std::string(settings).substr(0, std::string(settings).find(' '))) << key;
  }
  EXPECT_EQ(KeyID("no_such_tag_key"), std::make_pair(stats_numora::key_id_internal::UNKNOWN_KEY_ID, false));
}

// The generated key table and settings say what the decoded rows say, for
// every row, and know nothing else.
TEST(BuiltinDataTest, KeyTableAgreesWithTheDecodedRows) {
  InitBuiltinData();
  const auto collection = builtindata::TagMetadata();
  ASSERT_TRUE(collection.ok());
  std::set<int> rpc;
  int layer_local = 0;
  for (const TagMetadata& entry : collection->tag_metadata()) {
    const auto [id, found] = KeyID(entry.key());
    EXPECT_TRUE(found) << entry.key();
    EXPECT_EQ(id, entry.key_id()) << entry.key();
    EXPECT_EQ(IsLayerLocal(entry.key_id()), entry.is_layer_local()) << entry.key();
    layer_local += entry.is_layer_local() ? 1 : 0;
    for (const int via : entry.allow_propagation_via()) {
      if (via == TagPropagation::RPC) rpc.insert(entry.key_id());
    }
  }
  const std::vector<int> propagated = PropagatedByRPC();
  EXPECT_EQ(std::set<int>(propagated.begin(), propagated.end()), rpc);
  EXPECT_TRUE(std::is_sorted(propagated.begin(), propagated.end()));
  EXPECT_EQ(layer_local, 204);
  // Keys that differ from a real one only in case, length or a last byte, and
  // IDs without a row.
  using namespace std::string_view_literals;
  for (const std::string_view key : {""sv, "Cid"sv, "ci"sv, "cidd"sv, "cic"sv, "\xff"sv, "rpc\0"sv}) {
    EXPECT_EQ(KeyID(key), std::make_pair(stats_numora::key_id_internal::UNKNOWN_KEY_ID, false)) << key;
  }
  for (const int id : {-1, 2699, 1 << 20}) EXPECT_FALSE(IsLayerLocal(id)) << id;
}

TEST(BuiltinDataTest, DecodingReportsDamage) {
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"not gzip", "plain text"},
      {"cut short", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10)},
  };
  for (const auto& c : cases) EXPECT_FALSE(internal::DecodeTagMetadata(c.stream).ok()) << c.name;
}

// In a fresh process: registering the component and reading the generated key
// table decode nothing, and the first reader of the entries by ID decodes the
// stream once.
void ReadBothTablesFresh() {
  InitBuiltinData();
  const auto [cid, found] = KeyID("cid");
  if (!found || IsLayerLocal(cid) || PropagatedByRPC().empty()) std::_Exit(6);
  if (internal::DecodeCount() != 0) std::_Exit(2);
  const auto& byID = MetadataByKeyID();
  const auto entry = byID.find(cid);
  if (!found || entry == byID.end() || entry->second.key() != "cid") std::_Exit(3);
  if (byID.size() != 2673u || KeyID("rpc").first != 11) std::_Exit(4);
  std::_Exit(internal::DecodeCount() == 1 ? 0 : 5);
}

TEST(BuiltinDataDeathTest, TablesAreDecodedOnceWhenFirstRead) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-run in a new process: nothing decoded yet
  EXPECT_EXIT(ReadBothTablesFresh(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// The process log writes the FATAL record: it is brought up in the dying child
// only.
void FillFromDamagedStream() {
  logging::InitLog();
  internal::FillKeyIDMap("damaged");
}

TEST(BuiltinDataDeathTest, DamagedStreamEndsStartUpWithStatusOne) {
  EXPECT_EXIT(FillFromDamagedStream(), testing::ExitedWithCode(1),
              "Cannot read Numora tag metadata:gzip: incorrect header check");
}

}  // namespace
}  // namespace builtindata
