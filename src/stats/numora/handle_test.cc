// The stats tag context: scanning and cleaning tracking tags, the readers,
// the outgoing message, propagation, the export form and the criticality tag.
#include "stats/numora/handle.h"

#include <gtest/gtest.h>

#include "base/hooks/detach.h"
#include "base/log/captured_messages.h"
#include "core/fake_clock.h"
#include "stats/numora/config.h"
#include "stats/numora/layerlocal/layerlocal.h"

namespace numora {
namespace {

// A tracking tag of key/value pairs.
std::string Tracking(const std::vector<Tag>& tags) {
  std::string out;
  for (const Tag& tag : tags) copyToBuffer(tag.Key, tag.Value, out);
  return out;
}

// The component up, its start-up check run, WARNING records captured.
logging::CapturedMessages& Start() {
  // The set-up runs once per process, on the first call; the sink stays registered and is never
  // deleted.
  static auto* warnings = [] {
    InitNumora();
    internal::CheckTagConfiguration();
    auto* sink = new logging::CapturedMessages(
        [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kWarning; });
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  // Drops what earlier tests logged, so that a test counts its own warnings only.
  warnings->Take();
  return *warnings;
}

TEST(HandleTest, ScanningReportsEachFaultOnce) {
  Start();
  struct Case {
    const char* name;
    std::string tag;
    std::vector<Tag> want;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"junk first", "ab\x02k\x03v", {{"k", "v"}}, {"numora: malformed tracking tag: \"ab\\x02k\\x03v\""}},
      {"no 0x02", "k\x03v", {}, {"numora: malformed tracking tag: \"k\\x03v\""}},
      {"two 0x02", "\x02\x02k\x03v", {{"k", "v"}}, {"numora: empty tracking tag in \"\\x02\\x02k\\x03v\""}},
      {"no 0x03", "\x02kv\x02j\x03w", {{"j", "w"}}, {"numora: skipping invalid tag: \"kv\""}},
      {"two 0x03", "\x02k\x03v\x03w\x02j\x03w", {{"j", "w"}}, {"numora: skipping invalid tag: \"k\\x03v\\x03w\""}},
      {"empty key", "\x02\x03v\x02j\x03w", {{"j", "w"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> reports;
    // Faults go to a local list instead of the process log, which lets each case compare the exact
    // texts.
    const auto tags = ParseTrackingTag(c.tag, [&](const std::string& m) { reports.push_back(m); });
    EXPECT_EQ(tags.value_or(std::vector<Tag>{}), c.want) << c.name;
    // A text that yields no tag must answer nullopt and not an empty list.
    EXPECT_EQ(tags.has_value(), !c.want.empty()) << c.name;
    EXPECT_EQ(reports, c.reports) << c.name;
  }
}

TEST(HandleTest, Cleaning) {
  Start();
  struct Case {
    std::string key, value, want_key, want_value;
  };
  // The two bytes of an accented letter and the three of a euro sign each become one "_", and so
  // does a lone 0xFF. The last two cases must come back unchanged.
  const Case cases[] = {
      {"a.b", "v", "a_b", "v"},     {"\xc3\xa9", "v", "_", "v"},         {"k", "a\tb", "k", "a_b"},
      {"k", "\xe2\x82\xac", "k", "_"}, {"k\xff", "a\xffz", "k_", "a_z"}, {"A+z*_9", "~ !", "A+z*_9", "~ !"},
      {"k", "", "k", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trySanitizeKeyValue(c.key, c.value, true), std::make_tuple(c.want_key, c.want_value, true)) << c.key;
  }
  // The third element is the ok flag. An empty key is refused even where empty values are allowed;
  // an empty value is refused only where they are not.
  EXPECT_FALSE(std::get<2>(trySanitizeKeyValue("", "v", true)));
  EXPECT_FALSE(std::get<2>(trySanitizeKeyValue("k", "", false)));
}

TEST(HandleTest, ReadersTagsAndProto) {
  Start();
  const Handle absent;
  EXPECT_EQ(absent.Originator() + absent.Caller() + absent.Method() + absent.IncomingMethod(), "");
  EXPECT_TRUE(absent.Tags().empty());
  EXPECT_EQ(absent.Proto(), nullptr);
  EXPECT_FALSE(absent.TagSetProto(false).has_value());
  EXPECT_EQ(absent.InternalCriticalityFromTags(), std::make_pair(int64_t{0}, false));

  const Handle own("", "c", "m", "im", Tracking({{"a", ""}, {"b", "1"}}), "", nullptr);
  // The tag "a" has no value, so the reader leaves it out.
  EXPECT_EQ(own.Tags(), (std::vector<Tag>{{"b", "1"}}));
  EXPECT_EQ(own.TagValue(stats_numora::key_id_internal::CALLER), "c");
  EXPECT_EQ(own.TagValue(stats_numora::key_id_internal::INCOMING_METHOD), "im");

  auto message = std::make_shared<rpc::NumoraContext>();
  message->set_tracking_tag(Tracking({{"x", "1"}}));
  message->set_layer_local_tracking_tag(Tracking({{"y", "2"}}));
  // With no own tags, the reader joins the message's two texts, x before y. The received z is
  // given only to show that the reader ignores it.
  const Handle received("", "", "", "", "", Tracking({{"z", "3"}}), message);
  EXPECT_EQ(received.Tags(), (std::vector<Tag>{{"x", "1"}, {"y", "2"}}));
  // Compares pointers: the message must be the same object and not an equal copy.
  EXPECT_EQ(received.Proto(), message);

  EXPECT_EQ(Handle("", "", "", "", "", Tracking({{"k", "1"}}), nullptr).Proto(), nullptr);
  // Without own or received tags, both tag fields stay unset instead of being set to empty text.
  const auto onlyOriginator = Handle("o", "", "", "", "", "", nullptr).Proto();
  ASSERT_NE(onlyOriginator, nullptr);
  EXPECT_EQ(onlyOriginator->originator(), "o");
  EXPECT_FALSE(onlyOriginator->has_tracking_tag());
  EXPECT_FALSE(onlyOriginator->has_layer_local_tracking_tag());
  // With an originator, received tags alone are passed on.
  const auto passedOn = Handle("o", "", "", "", "", Tracking({{"j", "2"}}), nullptr).Proto();
  ASSERT_NE(passedOn, nullptr);
  EXPECT_EQ(passedOn->originator(), "o");
  EXPECT_EQ(passedOn->tracking_tag(), Tracking({{"j", "2"}}));
}

TEST(HandleTest, Propagation) {
  Start();
  struct Case {
    const char* name;
    std::vector<Tag> own, received, want;
  };
  // In turn: an own tag without a value removes the received k; an own value replaces the received
  // one and comes first; an own "caller" is in neither set and disappears, while a received key
  // that occurs twice keeps both pairs.
  const Case cases[] = {
      {"removed key", {{"k", ""}}, {{"k", "1"}, {"j", "2"}}, {{"j", "2"}}},
      {"propagated key", {{"cidc", "3"}}, {{"cidc", "1"}, {"j", "2"}}, {{"cidc", "3"}, {"j", "2"}}},
      {"caller dropped", {{"caller", "me"}}, {{"no_such_key", "1"}, {"no_such_key", "2"}},
       {{"no_such_key", "1"}, {"no_such_key", "2"}}},
  };
  for (const Case& c : cases) {
    const auto [outgoing, layerLocal] = tagsForPropagation(Tracking(c.received), Tracking(c.own));
    EXPECT_EQ(outgoing, Tracking(c.want)) << c.name;
    EXPECT_EQ(layerLocal, "") << c.name;
  }
  // The own key k is not propagated, so the outgoing text is empty. The field is still set,
  // because the handle has own tags.
  const auto p = Handle("", "", "", "", Tracking({{"k", "1"}}), "", nullptr).Proto();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->has_tracking_tag()) << "set even when empty";
  EXPECT_EQ(p->tracking_tag(), "");
}

// Each name field answers its own key ID; every other key ID answers the
// first tag whose key maps to it.
TEST(HandleTest, TagValueByKeyID) {
  Start();
  namespace ids = stats_numora::key_id_internal;
  // The tag "caller" must lose to the field of that name, and the first of the two "cidc" tags
  // must win.
  const Handle h("orig", "call", "meth", "inc",
                 Tracking({{"cidc", "1"}, {"no_such_key", "x"}, {"cidc", "2"}, {"caller", "tagged"}}), "", nullptr);
  struct Case {
    int keyID;
    std::string want;
  };
  // ID 0 finds "no_such_key", so that is the ID an unregistered key maps to. The last case has no
  // matching tag and reads as empty text.
  const Case cases[] = {
      {ids::ORIGINATOR, "orig"},
      {ids::CALLER, "call"},
      {ids::METHOD, "meth"},
      {ids::INCOMING_METHOD, "inc"},
      {ids::CIDC, "1"},
      {0, "x"},
      {ids::NIC, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(h.TagValue(c.keyID), c.want) << c.keyID;
  EXPECT_EQ(Handle("", "", "", "", "", "", nullptr).TagValue(ids::CIDC), "");
}

// An own tag that is accepted only within the layer goes to the layer-local
// tracking tag, not to the outgoing one; a received tag of that key is passed
// on as received.
TEST(HandleTest, LayerLocalTagsStayInTheLayer) {
  Start();
  namespace ids = stats_numora::key_id_internal;
  // The key is put in the foreign list before the check runs, and the list is taken away
  // afterwards. The assertions that follow make sure that the accepted set still holds the key,
  // since the rest of the test depends on it.
  layerlocal::SetForeignTagKeys([] { return layerlocal::KeyIdList{ids::LARK_TRACK}; });
  internal::CheckTagConfiguration();
  layerlocal::SetForeignTagKeys(nullptr);
  ASSERT_TRUE(acceptedLayerLocalTags().contains(ids::LARK_TRACK));
  ASSERT_FALSE(propagateTags().contains(ids::LARK_TRACK));

  // The own "lark_track" hides the received one, so the value "r" shows up in neither text.
  const auto [outgoing, layerLocal] =
      tagsForPropagation(Tracking({{"lark_track", "r"}, {"j", "2"}}), Tracking({{"lark_track", "own"}, {"cidc", "1"}}));
  EXPECT_EQ(outgoing, Tracking({{"cidc", "1"}, {"j", "2"}}));
  EXPECT_EQ(layerLocal, Tracking({{"lark_track", "own"}}));
  // With no own tag of that key nothing hides the received one, and it follows the own tags in the
  // outgoing text.
  const auto [passedOn, none] = tagsForPropagation(Tracking({{"lark_track", "r"}}), Tracking({{"cidc", "1"}}));
  EXPECT_EQ(passedOn, Tracking({{"cidc", "1"}, {"lark_track", "r"}}));
  EXPECT_EQ(none, "");

  const auto p = Handle("", "", "", "", Tracking({{"lark_track", "own"}}), "", nullptr).Proto();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tracking_tag(), "");
  EXPECT_EQ(p->layer_local_tracking_tag(), Tracking({{"lark_track", "own"}}));
  // Only the outgoing tags are exported.
  EXPECT_FALSE(Handle("", "", "", "", Tracking({{"lark_track", "own"}}), "", nullptr).TagSetProto(false));
  // An own tag that is propagated leaves the layer-local text empty, and then that field must not
  // be set.
  const auto noLayerLocal = Handle("", "", "", "", Tracking({{"cidc", "1"}}), "", nullptr).Proto();
  ASSERT_NE(noLayerLocal, nullptr);
  EXPECT_FALSE(noLayerLocal->has_layer_local_tracking_tag());
}

TEST(HandleTest, Criticality) {
  logging::CapturedMessages& warnings = Start();
  core::FakeClock clock;
  clock.Advance(std::chrono::hours(1));  // past any earlier warning's minute
  struct Case {
    std::string value;
    std::pair<int64_t, bool> want;
  };
  // The smallest readable number wins, signs are allowed, and an empty value does not read.
  // 2147483647 equals the marker for "nothing read", and the last number overflows 64 bits.
  const Case cases[] = {
      {"3?1?x", {1, true}}, {"2", {2, true}},        {"+4", {4, true}},          {"-1", {-1, true}},
      {"abc", {0, false}},  {"", {0, false}},         {"2147483647", {0, false}}, {"12345678901234567890", {0, false}},
  };
  for (const Case& c : cases) {
    const Handle h("", "c", "m", "", Tracking({{"cidc", c.value}}), "", nullptr);
    EXPECT_EQ(h.InternalCriticalityFromTags(), c.want) << c.value;
  }
  // Four of the values fail to read, but they share one limiter and the clock stands still, so
  // only the first of them, "abc", is logged. A failing case placed before it would change the
  // expected text.
  EXPECT_EQ(warnings.Take(), std::vector<std::string>{"Failed to parse Numora criticality value from \"abc\" "
                                                      "(caller c, method m)"})
      << "at most one a minute";
  // One second more than the limiter's 60, so the next failure is logged again.
  clock.Advance(std::chrono::seconds(61));
  // "x" fails and is logged, and the scan then goes on to the second tag, which reads as 2.
  const Handle later("", "c", "m", "", Tracking({{"cidc", "x"}, {"cidc", "2"}}), "", nullptr);
  EXPECT_EQ(later.InternalCriticalityFromTags(), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(warnings.Take().size(), 1u);
  // The first tag that reads decides; the received tags are not read.
  const Handle first("", "c", "m", "", Tracking({{"cidc", "3"}, {"x", "1"}, {"cidc", "0"}}),
                     Tracking({{"cidc", "0"}}), nullptr);
  // The later "cidc" tag holds a smaller number but is never reached: the smallest value is sought
  // within one tag, not across tags.
  EXPECT_EQ(first.InternalCriticalityFromTags(), std::make_pair(int64_t{3}, true));
}

TEST(HandleTest, TagSetExport) {
  Start();
  // The own "pine_route" counts as personal data and hides the received one, so excluding such
  // data leaves "cidc" and "no_such_key".
  const Handle h("", "", "", "", Tracking({{"pine_route", "pii"}, {"cidc", "1"}}),
                 Tracking({{"pine_route", "r"}, {"no_such_key", "kept"}}), nullptr);
  const auto exported = h.TagSetProto(true);
  ASSERT_TRUE(exported.has_value());
  ASSERT_EQ(exported->tag_size(), 2);
  EXPECT_EQ(exported->tag(0).key(), "cidc");
  EXPECT_EQ(exported->tag(1).key(), "no_such_key");
  // Three and not four: both "pine_route" tags share a key, and only the own one is passed on.
  EXPECT_EQ(h.TagSetProto(false)->tag_size(), 3);

  const std::string long_value(2000, 'v');
  const Handle big("", "", "", "", "", Tracking({{"a", long_value}, {"b", long_value}, {"c", long_value}}), nullptr);
  EXPECT_FALSE(big.Proto()) << "no originator and no own tags";
  const Handle big_own("o", "", "", "", Tracking({{"cidc", "1"}}),
                       Tracking({{"a", long_value}, {"b", long_value}, {"c", long_value}}), nullptr);
  // The running size is 7 for "cidc", then 2010 with a and 4013 with b; c would bring it to 6016.
  const auto capped = big_own.TagSetProto(false);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->tag_size(), 3) << "cidc, a and b fit in 4096 bytes; c crosses";

  // The limit itself still fits; one byte more does not. A tag left out for
  // privacy does not count.
  for (const size_t extra : {0, 1}) {
    // After "cidc" "1" (7 bytes) and the key "a" (3).
    const std::string value(4096 - 7 - 3 + extra, 'v');
    const Handle edge("", "", "", "", Tracking({{"cidc", "1"}, {"pine_route", "pii"}}), Tracking({{"a", value}}),
                      nullptr);
    // With extra 0 the value has 4086 bytes and the total is 7 + 4089 = 4096, which still fits.
    // With extra 1 it is 4097, so "a" is dropped and "cidc" remains.
    EXPECT_EQ(edge.TagSetProto(true)->tag_size(), extra == 0 ? 2 : 1) << extra;
  }
}

TEST(HandleTest, ContextAndDetach) {
  Start();
  const Handle h("o", "", "", "", "", "", nullptr);
  const core::Context ctx = NewContext(core::Context::Background(), h);
  EXPECT_EQ(FromContext(ctx).first.Originator(), "o");
  EXPECT_FALSE(FromContext(core::Context::Background()).second);
  // Detaching keeps the handle because start-up registered a function that carries it over
  // unchanged.
  auto [detached, release] = detach::FromContext(ctx);
  EXPECT_TRUE(FromContext(detached).second);
  EXPECT_EQ(FromContext(detached).first.Originator(), "o");
  release();
}

}  // namespace
}  // namespace numora
