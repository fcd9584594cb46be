// Precedence of sources, the records of every outcome, the flag and the hook.
#include "production/prodlayer/prodlayer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "core/clock.h"
#include "production/testing/log_capture.h"

namespace prodlayer {
namespace {

// A record as the cases state it: severity and message.
struct Record {
  char severity;
  std::string message;
  // Compares only what a case states; the file and line of a captured record are checked
  // separately.
  bool operator==(const Record& o) const { return severity == o.severity && message == o.message; }
};

production::testing::LogCapture& Sink() { return production::testing::LogCapture::Get(); }

class ProdLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(core::Now());  // the clock slot outlives the exit hooks
    InitProdLayer();
    // Drops whatever was captured before the test body, so that each test sees only the records it
    // causes.
    Sink().Take();
  }
};

// Name and value both repeat the table's entry, because the end state is compared with the stored
// entry, value included.
const Layer kApplication("APPLICATION", 80);
const Layer kCloud("CLOUD_PRODUCTS", 60);

// Each row puts a start state in place, makes one call to Set and states the records and the end
// state it must leave. The rows cover the refusals, the replacements and the silent NO_LAYER
// setting.
TEST_F(ProdLayerTest, SetFollowsThePrecedenceAndRecordsEveryOutcome) {
  const Layer unknown = UnknownLayer();
  const Layer none = NoLayer();
  struct Case {
    const char* name;
    Setting start;
    Layer layer;
    LayerSourceType source;
    std::vector<Record> records;
    Setting end;
  };
  const Case cases[] = {
      {"unknown layer is refused",
       {unknown, ""},
       unknown,
       "API",
       {{'E', "Cannot set layer to UnknownLayer with source API"}},
       {unknown, ""}},
      {"API after the default overrides",
       {none, "DEFAULT"},
       kApplication,
       "API",
       {{'I', "overriding current layer (NO_LAYER) set by DEFAULT with new layer (APPLICATION) set by API"},
        {'I', "layer successfully set to APPLICATION with source API"}},
       {kApplication, "API"}},
      {"policy after the flag is ignored",
       {kApplication, "FLAG"},
       kCloud,
       "POLICY",
       {{'I', "layer APPLICATION already set by higher precedence source FLAG, ignoring new layer CLOUD_PRODUCTS "
              "set by POLICY"}},
       {kApplication, "FLAG"}},
      {"same source replaces",
       {kApplication, "API"},
       kCloud,
       "API",
       {{'I', "overriding current layer (APPLICATION) set by API with new layer (CLOUD_PRODUCTS) set by API"},
        {'I', "layer successfully set to CLOUD_PRODUCTS with source API"}},
       {kCloud, "API"}},
      {"API after policy is ignored",
       {kCloud, "POLICY"},
       kApplication,
       "API",
       {{'I', "layer CLOUD_PRODUCTS already set by higher precedence source POLICY, ignoring new layer APPLICATION "
              "set by API"}},
       {kCloud, "POLICY"}},
      {"the table's value wins",
       {unknown, ""},
       Layer("APPLICATION", 5),
       "API",
       {{'I', "layer successfully set to APPLICATION with source API"}},
       {kApplication, "API"}},
      {"unknown name keeps the layer",
       {none, "DEFAULT"},
       Layer("MY_LAYER", 1),
       "API",
       {{'E', "unknown layer: MY_LAYER from source API; keeping layer NO_LAYER"}},
       {none, "DEFAULT"}},
      {"unknown source sets a fresh layer",
       {unknown, ""},
       kCloud,
       "CONFIG",
       {{'I', "layer successfully set to CLOUD_PRODUCTS with source CONFIG"}},
       {kCloud, "CONFIG"}},
      {"unknown source is ignored once set",
       {none, "DEFAULT"},
       kCloud,
       "CONFIG",
       {{'I', "layer NO_LAYER already set by higher precedence source DEFAULT, ignoring new layer CLOUD_PRODUCTS "
              "set by CONFIG"}},
       {none, "DEFAULT"}},
      {"unknown source replaces itself",
       {kCloud, "CONFIG"},
       kApplication,
       "CONFIG",
       {{'I', "overriding current layer (CLOUD_PRODUCTS) set by CONFIG with new layer (APPLICATION) set by CONFIG"},
        {'I', "layer successfully set to APPLICATION with source CONFIG"}},
       {kApplication, "CONFIG"}},
      {"no layer is set silently",
       {unknown, ""},
       none,
       "DEFAULT",
       {},
       {none, "DEFAULT"}},
      {"no layer over a set one logs only the override",
       {kApplication, "API"},
       none,
       "FLAG",
       {{'I', "overriding current layer (APPLICATION) set by API with new layer (NO_LAYER) set by FLAG"}},
       {none, "FLAG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the rows independent of each other: the state left by the previous row is overwritten
    // without a precedence check and without a record.
    internal::Reset(c.start.layer, c.start.source);
    // Holds the line number of the Set call just below, so the two statements must stay adjacent.
    // Set's default caller argument is evaluated at the call site, which is why this line is
    // expected in the records.
    const int line = __LINE__ + 1;
    Set(c.layer, c.source);
    // Taking the records also empties the sink, so the next row starts from none.
    const std::vector<production::testing::Record> records = Sink().Take();
    std::vector<Record> got;
    for (const auto& r : records) got.push_back({r.severity, r.message});
    // Order and count matter too: an override must be logged before the success record, and an
    // empty list demands silence.
    EXPECT_EQ(got, c.records);
    for (const auto& r : records) {
      EXPECT_EQ(r.line, line);  // attributed to the caller of Set
      EXPECT_NE(r.file.find("prodlayer_test"), std::string::npos) << r.file;
    }
    const Setting end = Current();
    EXPECT_EQ(end.layer.Name(), c.end.layer.Name());
    // Tells the table's entry from the argument: the row that passes APPLICATION with 5 must end
    // with 80.
    EXPECT_EQ(end.layer.Value(), c.end.layer.Value());
    EXPECT_EQ(end.source, c.end.source);
  }
}

TEST_F(ProdLayerTest, FlagTakesExactNamesAndTheHookPicksTheSource) {
  flag::Flag* f = flag::Lookup("production_dependency_layer_override");
  ASSERT_NE(f, nullptr);
  // A new LayerValue starts with UnknownLayer(), and its name is the flag's default text.
  EXPECT_EQ(f->def_value, "UNKNOWN_LAYER");
  EXPECT_TRUE(f->usage.starts_with("Override where this job sits in the production dependency stack.")) << f->usage;

  // Without the flag (or with UNKNOWN_LAYER) the hook declares no layer, silently.
  for (const char* text : {"UNKNOWN_LAYER", "NO_LAYER"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(flag::Set("production_dependency_layer_override", text).ok());
    // Starting from the unset state keeps the previous pass out of the result; replacing a set
    // layer would log an override and break the check for silence.
    internal::Reset(UnknownLayer(), "");
    setFromFlag();
    EXPECT_TRUE(Sink().Take().empty());
    EXPECT_EQ(Current().layer, NoLayer());
    // Both texts end in NO_LAYER and differ only in the source: UNKNOWN_LAYER makes the hook use
    // DEFAULT, while an explicit NO_LAYER counts as a choice and is set from FLAG.
    EXPECT_EQ(Current().source, f->value->String() == "NO_LAYER" ? "FLAG" : "DEFAULT");
  }

  // The lower-case spelling is refused because names are matched exactly.
  const core::Error refused = flag::Set("production_dependency_layer_override", "application");
  EXPECT_EQ(refused.Message(), "generic::invalid_argument: unknown layer: application, set to UNKNOWN_LAYER");
  EXPECT_EQ(f->value->String(), "NO_LAYER");  // the previous value stays

  ASSERT_TRUE(flag::Set("production_dependency_layer_override", "APPLICATION").ok());
  // The flag hands out a Layer by value inside std::any; the cast throws if the held type is
  // anything else.
  EXPECT_EQ(std::any_cast<Layer>(f->value->Get()), kApplication);
  // The loop left NO_LAYER set by FLAG. Without this reset the hook would also log an override,
  // giving two records instead of the one expected below.
  internal::Reset(UnknownLayer(), "");
  setFromFlag();
  const std::vector<std::string> records = Sink().TakeMessages();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "layer successfully set to APPLICATION with source FLAG");
  EXPECT_EQ(Current().source, "FLAG");
  // The flag is shared by the whole process, so its default is put back for whatever runs next.
  ASSERT_TRUE(flag::Set("production_dependency_layer_override", "UNKNOWN_LAYER").ok());
}

}  // namespace
}  // namespace prodlayer
