// The stats tag tables and the start-up check of the layer-local tags, driven
// through the foreign-keys function and numora_layer_local_tags.
#include "stats/numora/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/log/captured_messages.h"
#include "stats/numora/layerlocal/layerlocal.h"
#include "stats/numora/numora.h"

namespace numora {
namespace {

namespace ids = stats_numora::key_id_internal;

// The messages of the WARNING records, once the component is up.
logging::CapturedMessages& CapturedWarnings() {
  // The first call brings the component up and installs the sink; later calls reuse it. It is
  // never deleted because the log keeps using it after registration.
  static auto* warnings = [] {
    InitNumora();
    auto* sink = new logging::CapturedMessages(
        [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kWarning; });
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  return *warnings;
}

// One start-up check with the given registered keys and flag text.
std::vector<std::string> Check(const layerlocal::KeyIdList& registered, const std::string& flag_text) {
  // Comes first because it initialises the component, which declares the flag set below.
  logging::CapturedMessages& warnings = CapturedWarnings();
  // The lambda owns a copy of the list, and the reset after the check keeps these keys out of
  // later checks.
  layerlocal::SetForeignTagKeys([registered] { return registered; });
  if (!flag_text.empty()) {
    EXPECT_FALSE(flag::Set("numora_layer_local_tags", flag_text)) << flag_text;
  }
  // Drops messages left from before, so the result holds this check's warnings alone.
  warnings.Take();
  internal::CheckTagConfiguration();
  layerlocal::SetForeignTagKeys(nullptr);
  return warnings.Take();
}

const ids::KeyId kLayerLocal = ids::LARK_TRACK;  // "lark_track", marked layer-local

TEST(TagConfigTest, LayerLocalTags) {
  const std::string no_key_id =
      "The tag %q is specified in the -numora_layer_local_tags flag, but does not have a key ID in "
      "tags_metadata.textproto. Skipping.";
  const std::string no_marker =
      "The tag %q is specified in the -numora_layer_local_tags flag, but does not have the is_layer_local marker "
      "set in tags_metadata.textproto. Skipping.";
  const std::string registered_no_marker =
      "The tag %s is registered as layer-local, but does not have the is_layer_local marker set in "
      "tags_metadata.textproto. Skipping.";
  // Replaces the two characters from the first %, that is %q or %s, in a copy of the text. For %q
  // the caller supplies the quotes as part of the name, as in "nic".
  auto with = [](std::string text, const std::string& name) { return text.replace(text.find('%'), 2, name); };
  struct Case {
    const char* name;
    layerlocal::KeyIdList registered;
    std::string flag;
    std::vector<std::string> warnings;
    std::vector<int> accepted;
  };
  // Each non-empty flag text replaces the previous list, as the single warning expected for
  // unknown_key_id after no_such_key shows. NIC lacks the marker, so registering it twice warns
  // twice and accepts nothing. ID 4000 has no enum name and is printed as a number. The last case
  // depends on registered keys being handled before flagged ones.
  const Case cases[] = {
      // Cases without the flag first: a list flag once set cannot be emptied again.
      {"nothing", {}, "", {}, {}},
      {"registered without the marker", {ids::NIC, ids::NIC}, "",
       {with(registered_no_marker, "NIC"), with(registered_no_marker, "NIC")}, {}},
      {"registered ID without a name", {static_cast<ids::KeyId>(4000)}, "", {with(registered_no_marker, "4000")},
       {}},
      {"unknown name", {}, "no_such_key", {with(no_key_id, "\"no_such_key\"")}, {}},
      {"name of key ID 0", {}, "unknown_key_id", {with(no_key_id, "\"unknown_key_id\"")}, {}},
      {"name without the marker", {}, "nic", {with(no_marker, "\"nic\"")}, {}},
      {"layer-local name, twice", {}, "lark_track,lark_track", {}, {kLayerLocal}},
      {"registered layer-local and flagged", {kLayerLocal}, "lark_track", {}, {kLayerLocal}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.registered, c.flag), c.warnings) << c.name;
    // The set has no fixed order; comparing it as a vector works because no case accepts more than
    // one ID. A case with two would need sorting.
    EXPECT_EQ(std::vector<int>(acceptedLayerLocalTags().begin(), acceptedLayerLocalTags().end()), c.accepted)
        << c.name;
  }
}

void RegisterLayerLocalTwice() {
  // The first key enters the accepted set, NIC just warns, and the third finds the first one there
  // and exits, before the flag is looked at.
  Check({kLayerLocal, ids::NIC, kLayerLocal}, "");
}

TEST(TagConfigDeathTest, LayerLocalKeyRegisteredTwiceEndsTheProcess) {
  // The exit happens in a child process, so the test process keeps running. The text is a regular
  // expression matched against the child's stderr, with the name in the quotes that %q adds.
  EXPECT_EXIT(RegisterLayerLocalTwice(), testing::ExitedWithCode(1),
              "The tag \"LARK_TRACK\" was registered more than once. Tags must be registered at most once with "
              "layerlocal.RegisterTagKeys. See https://prendix.example/docs/stats/propagating-tags for how to "
              "propagate tags.");
}

TEST(TagConfigTest, PropagatedTagsAndTables) {
  Check({}, "");
  EXPECT_EQ(propagateTags().size(), 1177u);
  EXPECT_TRUE(propagateTags().contains(ids::ORIGINATOR));
  EXPECT_TRUE(propagateTags().contains(ids::CIDC));
  // CALLER has a row but no RPC propagation, so it is in the metadata and not in this set.
  EXPECT_FALSE(propagateTags().contains(ids::CALLER));
  EXPECT_EQ(metadataByKeyID().size(), 2673u);
  ASSERT_NE(metadataFor(ids::CIDC), nullptr);
  EXPECT_EQ(metadataFor(ids::CIDC)->key(), "cidc");
  EXPECT_EQ(badKeys(), (std::vector<std::string>{"originator", "caller", "method", "cid", "NumoraInternal"}));
}

TEST(TagConfigTest, FlagsAndTheirUsage) {
  // Called for its side effect: the flags exist once the component is initialised.
  CapturedWarnings();
  const std::pair<const char*, const char*> flags[] = {
      {"numora_layer_local_tags",
       "List of tag keys to propagate in this binary besides global propagation tags. Tags which appear in this "
       "list are accepted by this binary from incoming RPC and propagate downsteam, but only if they also have "
       "is_local_layer metadata set. See https://prendix.example/docs/stats/propagation-layers for the design of "
       "propagation layers. This flag only takes effect at initialization."},
      {"numora_default_tags",
       "A set of tags added to all numora.Handles.  Has the form K1:V1|K2:V2|..., where Ki is a tag key and Vi is "
       "its value."},
      {"numora_default_tags_replace",
       "If true, default tags replace incoming tags with matching tag key rather than appending values.\n\t\t Note: "
       "setting this to true overrides numora_default_tags_insert_if_not_present."},
      {"numora_default_tags_insert_if_not_present",
       "If true, each default tag is only inserted if there is no matching tag key in the incoming tags."},
  };
  for (const auto& [name, usage] : flags) {
    const flag::Flag* f = flag::Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->usage, usage);
  }
  EXPECT_EQ(flag::Lookup("numora_default_tags_replace")->def_value, "true");
  EXPECT_EQ(flag::Lookup("numora_default_tags_insert_if_not_present")->def_value, "false");
  for (const char* retired : {"numora_replace_tag_if_key_present", "numora_add_incoming_method_tag"}) {
    // A retired name stays known to the flag table and is marked hidden, so Lookup must not return
    // null.
    ASSERT_NE(flag::Lookup(retired), nullptr) << retired;
    EXPECT_TRUE(flag::Lookup(retired)->hidden);
  }
}

}  // namespace
}  // namespace numora
