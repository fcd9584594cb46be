// The light setters, each case in a child process with an environment of its
// own: the current job's hashes are computed once per process.
#include "privacy/context/attributes_setter/light/setattributesetterlight.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/flag/flag.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace setattributesetterlight {
namespace {

using privacy::context::PrivacyContext;

// Checks in a child report on standard error and count here; the child's exit
// code carries the count.
int failures = 0;

// Returns after a failure instead of ending the child, so one run reports all the mismatches of a
// case.
void want(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "failed: %s\n", what.c_str());
}

// The error is tested before its message is read, both in the condition and in the report, so a
// call that wrongly succeeds is reported as "no error".
void wantError(const core::Error& err, const char* text, const std::string& what) {
  want(err && err.Message() == text, what + ": got " + (err ? err.Message() : std::string("no error")));
}

// A text that does not parse counts as a failure under its own wording, so a typing mistake in a
// table cannot pass for an empty context.
PrivacyContext context(const char* text) {
  PrivacyContext pc;
  want(google::protobuf::TextFormat::ParseFromString(text, &pc), text);
  return pc;
}

// The attributes-setter record of `pc` in text form.
std::string setter(const PrivacyContext& pc) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  // In this mode the printer puts a space after each field, the last included, and prints fields
  // by field number. The expected strings are built to match both.
  printer.SetSingleLineMode(true);
  printer.PrintToString(pc.prequest().privacy_attributes_setter(), &out);
  return out;
}

// Set returns an error value that is false on success, hence the negation.
void setFlag(const char* name, const char* value) { want(!flag::Set(name, value), name); }

// Spells the guri out by hand: user, job and cell have to agree with kHandle and the "c1" that the
// test at the end passes to its children.
uint32_t v1Hash() { return attributesetterutils::Hash("pellarjob://alice:myjob:c1"); }
// Takes the guri from ComputeGuri instead of spelling it out, so this expectation follows the
// library's own normalized form.
uint64_t v2Hash() {
  const auto normalized = attributesetterutils::ComputeGuri(true);
  return attributesetterutils::HashAttributeSetterTyped(normalized.ok() ? *normalized : "", "alice", 1);
}
// The trailing space lets several fields be joined with + and still equal the printer's output.
std::string field(const char* name, uint64_t value) { return std::string(name) + ": " + std::to_string(value) + " "; }

void flagsFirst() {
  for (const char* name : {"ddt_set_product_id_setter_hash", "ddt_set_semantic_purpose_setter_hash",
                           "ddt_set_posi_setter_hash"}) {
    setFlag(name, "false");
  }
  // With a null context the presence check would fail as well, so getting the "disabled" text
  // proves that the flag is read first.
  const core::Error product = SetProductIDAttributeSetter(nullptr);
  // Checks both identity through core::Is and plain equality, since callers may compare against
  // errDisabled() either way.
  want(core::Is(product, errDisabled()) && product == errDisabled(), "product form returns errDisabled");
  wantError(product, "ddt_set_product_id_setter_hash is disabled", "product");
  wantError(SetSemanticPurposeAttributeSetter(nullptr), "ddt_set_semantic_purpose_setter_hash is disabled",
            "semantic");
  wantError(SetPosiSetter(nullptr), "ddt_set_posi_setter_hash is disabled", "posi");
}

void presenceSecond() {
  // The three texts stop at different points of the check: no prequest at all, another member
  // only, and a prequest that lacks the product id.
  for (const char* text : {"", "ddt { }", "prequest { semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY }"}) {
    PrivacyContext pc = context(text);
    wantError(SetProductIDAttributeSetter(&pc), "setting pid setter guri with no pid in PC", text);
  }
  wantError(SetProductIDAttributeSetter(nullptr), "setting pid setter guri with no pid in PC", "absent");
  for (const char* text : {"", "ddt { }", "prequest { origin_associated_product_id: 1 }"}) {
    PrivacyContext pc = context(text);
    wantError(SetSemanticPurposeAttributeSetter(&pc),
              "setting semantic purpose setter with no semantic purpose in PC", text);
  }
  wantError(SetSemanticPurposeAttributeSetter(nullptr),
            "setting semantic purpose setter with no semantic purpose in PC", "absent");
  for (const char* text : {"", "ddt { }", "prequest { origin_associated_product_id: 1 }"}) {
    PrivacyContext pc = context(text);
    wantError(SetPosiSetter(&pc), "setting posi setter with no processing purpose in PC", text);
  }
  wantError(SetPosiSetter(nullptr), "setting posi setter with no processing purpose in PC", "absent");
}

// Holds each attribute the setters ask for, so that only the hash can fail, and a posi hash of 5
// that a failed call has to leave alone.
constexpr const char* kEverything =
    "prequest { origin_associated_product_id: 1 semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY "
    "processing_purpose: PROVISION_OF_SERVICE privacy_attributes_setter { posi_setter_job: 5 } }";

void outsideATask() {
  PrivacyContext pc = context(kEverything);
  const std::string before = pc.SerializeAsString();
  wantError(SetProductIDAttributeSetter(&pc), "not running under pellarlet", "product");
  wantError(SetSemanticPurposeAttributeSetter(&pc), "not running under pellarlet", "semantic");
  // Rate 1000 would choose v2, but the v1 hash is taken first and its error is the one returned.
  wantError(SetSemanticPurposeAttributeSetterOnProtoWithParams(*pc.mutable_prequest(), 1000),
            "not running under pellarlet", "semantic with params");
  wantError(SetPosiSetter(&pc), "not running under pellarlet", "posi");
  want(pc.SerializeAsString() == before, "context unchanged");
}

void recordsInATask() {
  // Three unrelated fields are filled in beforehand; after the call only the product hash may
  // remain.
  PrivacyContext replaced = context(
      "prequest { origin_associated_product_id: 1 privacy_attributes_setter { semantic_purpose_setter: 3 "
      "posi_setter_job: 4 source_pipeline_guri: 9 } }");
  want(!SetProductIDAttributeSetter(&replaced), "product");
  want(setter(replaced) == field("prequest_origin_associated_product_id_setter_job", v1Hash()),
       "product replaces the record: " + setter(replaced));

  PrivacyContext kept = context(
      "prequest { semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: PROVISION_OF_SERVICE "
      "privacy_attributes_setter { prequest_origin_associated_product_id_setter_job: 6 } }");
  // Posi is written before semantic purpose, yet the expected text lists field 7 before field 8,
  // as it follows field numbers and not the order of the calls.
  want(!SetPosiSetter(&kept), "posi");
  want(!SetSemanticPurposeAttributeSetter(&kept), "semantic");
  want(setter(kept) == field("prequest_origin_associated_product_id_setter_job", 6) +
                           field("semantic_purpose_setter_job", v1Hash()) + field("posi_setter_job", v1Hash()),
       "the product hash stays: " + setter(kept));
}

void semanticRatesInATask() {
  // The highest rate that still stays with v1. If the hash ended in 437, rate 437 would give v1
  // and 438 would give v2, which the last two rows test.
  const uint32_t edge = v1Hash() % 1000;
  const struct {
    const char* name;
    bool disableV2;
    uint32_t first;
    // Wider than the rate and signed, so that -1 cannot collide with a real 32-bit rate.
    int64_t second;  // -1: no second call
    bool wantV2;
  } kRows[] = {
      {"rate 0", false, 0, -1, false},
      {"rate 1000", false, 1000, -1, true},
      {"rate 1000 then 0", false, 1000, 0, false},
      {"rate 0 then 1000", false, 0, 1000, true},
      {"v2 disabled", true, 1000, -1, false},
      {"rate at v1 mod 1000", false, edge, -1, false},
      {"one above", false, edge + 1, -1, true},
  };
  for (const auto& row : kRows) {
    // Set for each row, because a flag keeps its value within the process and the "v2 disabled"
    // row would otherwise spoil the rows after it.
    setFlag("disable_hash_v2", row.disableV2 ? "true" : "false");
    PrivacyContext pc = context("prequest { privacy_attributes_setter { posi_setter_job: 2 } }");
    want(!SetSemanticPurposeAttributeSetterOnProtoWithParams(*pc.mutable_prequest(), row.first), row.name);
    // The second call works on the same record, which shows that the form written by the first is
    // cleared.
    if (row.second >= 0) {
      want(!SetSemanticPurposeAttributeSetterOnProtoWithParams(*pc.mutable_prequest(),
                                                                static_cast<uint32_t>(row.second)),
           row.name);
    }
    // The posi hash comes first in one text and last in the other, because field 8 lies between
    // field 7 (v1) and field 11 (v2).
    const std::string wantText =
        row.wantV2 ? field("posi_setter_job", 2) + field("semantic_purpose_setter", v2Hash())
                   : field("semantic_purpose_setter_job", v1Hash()) + field("posi_setter_job", 2);
    want(setter(pc) == wantText, std::string(row.name) + ": " + setter(pc));
  }
  // With v2 allowed, the missing field 11 below is owed to the rate that the plain form passes and
  // not to the flag.
  setFlag("disable_hash_v2", "false");
  PrivacyContext plain = context("prequest { semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY }");
  want(!SetSemanticPurposeAttributeSetter(&plain), "semantic");
  want(setter(plain) == field("semantic_purpose_setter_job", v1Hash()), "never field 11: " + setter(plain));
  // The setter takes a zero v2 for none and falls back to v1, so the rows that want v2 need a hash
  // other than zero.
  want(v2Hash() != 0, "v2 hash made");
}

void withoutACell() {
  PrivacyContext pc = context(kEverything);
  const std::string before = pc.SerializeAsString();
  wantError(SetSemanticPurposeAttributeSetterOnProtoWithParams(*pc.mutable_prequest(), 1000),
            "failed to construct guri", "rate 1000");
  want(pc.SerializeAsString() == before, "context unchanged");
}

// A null handle or cell means the variable is unset, while an empty string sets it to empty. The
// environment has to be ready before the check runs, as the first hash taken is kept for the life
// of the process.
void expectInChild(const char* name, const char* handle, const char* cell, void (*check)()) {
  EXPECT_EXIT(
      {
        if (handle == nullptr) {
          // A child inherits the parent's environment, so a value already there has to be removed
          // explicitly.
          unsetenv("PELLAR_TASK_HANDLE");
        } else {
          setenv("PELLAR_TASK_HANDLE", handle, 1);
        }
        if (cell == nullptr) {
          unsetenv("PELLAR_PHYSICAL_CELL");
        } else {
          setenv("PELLAR_PHYSICAL_CELL", cell, 1);
        }
        check();
        std::exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << name;
}

TEST(SetAttributeSetterLightTest, EachCaseInAFreshProcess) {
  attributesetterutils::InitAttributeSetterUtils();
  // In this style each child starts the test binary anew and runs this test up to its own
  // statement, so the Init call above is repeated there, and no hash or flag carries over from
  // another case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kHandle = "3.myjob.alice.12345";
  expectInChild("flags first", nullptr, nullptr, flagsFirst);
  expectInChild("presence second", kHandle, "c1", presenceSecond);
  expectInChild("outside a task", nullptr, nullptr, outsideATask);
  expectInChild("records in a task", kHandle, "c1", recordsInATask);
  expectInChild("semantic rates", kHandle, "c1", semanticRatesInATask);
  // The handle is valid but the cell is empty, so the failure comes from building the guri, not
  // from being outside a task.
  expectInChild("without a cell", kHandle, "", withoutACell);
}

}  // namespace
}  // namespace setattributesetterlight
