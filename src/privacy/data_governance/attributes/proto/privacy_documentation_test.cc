// The privacy documentation schema: registration, the one-of and presence
// encodings, the list reader and writer, and the field options.
#include "privacy/data_governance/attributes/proto/privacy_documentation.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/privacy_documentation.pb.h"
#include "privacy/data_governance/attributes/proto/privacy_documentation_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

TEST(PrivacyDocumentationSchemaTest, RegisteredWithItsFiveMessages) {
  InitPrivacyDocumentationSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/data_governance/attributes/proto/privacy_documentation.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "privacy/data_governance/attributes/proto/classification.proto");
  // This is an ASSERT because the indexed reads below need the count to hold.
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->full_name(), "privacy.data_governance.attributes.PrivacyDocument");
  EXPECT_EQ(file->message_type(1)->full_name(), "privacy.data_governance.attributes.PrivacyDocumentation");
  const auto* doc = file->message_type(0);
  ASSERT_EQ(doc->nested_type_count(), 3);
  EXPECT_EQ(doc->nested_type(0)->full_name(), "privacy.data_governance.attributes.PrivacyDocument.Harnis");
  EXPECT_EQ(doc->nested_type(1)->full_name(), "privacy.data_governance.attributes.PrivacyDocument.Kesvane");
  EXPECT_EQ(doc->nested_type(2)->full_name(), "privacy.data_governance.attributes.PrivacyDocument.Jorvel");
  ASSERT_EQ(doc->oneof_decl_count(), 1);
  EXPECT_EQ(doc->oneof_decl(0)->name(), "documentation");
  EXPECT_EQ(doc->oneof_decl(0)->field_count(), 3);
  EXPECT_EQ(wt::DeclaredNumbers(doc), (std::vector<int>{1, 2, 3}));
  // Covers the two top-level and three nested messages. Looking each up by full name has to return
  // the same object, and an options message of size 0 shows that none of them sets a message
  // option; the annotations sit on the fields.
  for (const auto* type : {doc, file->message_type(1), doc->nested_type(0), doc->nested_type(1), doc->nested_type(2)}) {
    SCOPED_TRACE(type->full_name());
    EXPECT_EQ(pool->FindMessageTypeByName(type->full_name()), type);
    EXPECT_EQ(type->extension_range_count(), 0);
    EXPECT_EQ(type->reserved_range_count(), 0);
    EXPECT_EQ(type->options().ByteSizeLong(), 0u);
  }
}

TEST(PrivacyDocumentationSchemaTest, OneofAndPresenceEncodings) {
  PrivacyDocument none;
  EXPECT_FALSE(none.has_harnis() || none.has_kesvane() || none.has_jorvel());
  EXPECT_EQ(none.documentation_case(), PrivacyDocument::DOCUMENTATION_NOT_SET);

  // Setting an id to 0 is not the same as leaving it unset: the field has explicit presence, so
  // the zero is written. In 12 02 08 00, 12 opens member 2, 02 is its length, 08 the id's tag and
  // 00 its value.
  PrivacyDocument kesvane_zero;
  kesvane_zero.mutable_kesvane()->set_id(0);
  PrivacyDocument harnis;
  harnis.mutable_harnis()->set_id(1);
  harnis.mutable_harnis()->set_revision(2);
  wt::ExpectEncodings({
      {"no member", none, ""},
      {"kesvane id 0", kesvane_zero, "12 02 08 00"},
      {"harnis id and revision", harnis, "0A 04 08 01 10 02"},
  });
  PrivacyDocument back;
  ASSERT_TRUE(wt::ParsePartial("12 02 08 00", back));
  EXPECT_TRUE(back.kesvane().has_id());
  EXPECT_EQ(back.kesvane().id(), 0);
  PrivacyDocument::Kesvane unset;
  EXPECT_FALSE(unset.has_id());
  EXPECT_EQ(unset.id(), 0);

  // The member set last wins, in code and on the wire.
  PrivacyDocument both = harnis;
  // Choosing another member clears the one set before, so the harnis fields copied in are gone
  // from the encoding, not merely hidden.
  both.mutable_kesvane()->set_id(3);
  EXPECT_FALSE(both.has_harnis());
  EXPECT_EQ(wt::Encode(both), "12 02 08 03");
  // Both members are present and empty, harnis first and kesvane second. The later one stays, and
  // an empty message is enough to select it although its id is unset.
  ASSERT_TRUE(wt::ParsePartial("0A 00 12 00", back));
  EXPECT_EQ(back.documentation_case(), PrivacyDocument::kKesvane);
  EXPECT_FALSE(back.kesvane().has_id());

  // Field 4 is not in the schema: kept and written back.
  ASSERT_TRUE(wt::ParsePartial("20 07", back));
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 1);
  // The message still held a kesvane before this parse, so the unset case also shows that
  // ParsePartial drops the earlier content.
  EXPECT_EQ(back.documentation_case(), PrivacyDocument::DOCUMENTATION_NOT_SET);
  EXPECT_EQ(wt::Encode(back), "20 07");
}

// A list written as "k1 h2 j3": kind letter and id of each document.
PrivacyDocumentList Documents(const std::string& spec) {
  PrivacyDocumentList list;
  // Each document takes three characters: letter, digit, space. For "k1 h2", of length 5, i is 0
  // and 3, then 6 ends the loop. Writing the bound as i + 1 < size() rather than i < size() - 1
  // keeps an empty spec from wrapping the unsigned subtraction.
  for (size_t i = 0; i + 1 < spec.size(); i += 3) {
    PrivacyDocument* doc = list.Add();
    // One digit is read, so ids in these specs run from 0 to 9.
    const int64_t id = spec[i + 1] - '0';
    if (spec[i] == 'h') doc->mutable_harnis()->set_id(id);
    if (spec[i] == 'k') doc->mutable_kesvane()->set_id(id);
    if (spec[i] == 'j') doc->mutable_jorvel()->set_id(id);
  }
  return list;
}

// The reverse of Documents(), so that expectations can be written in the same short form.
std::string Describe(const PrivacyDocumentList& list) {
  std::string out;
  for (const PrivacyDocument& doc : list) {
    if (!out.empty()) out += ' ';
    if (doc.has_harnis()) out += 'h' + std::to_string(doc.harnis().id());
    if (doc.has_kesvane()) out += 'k' + std::to_string(doc.kesvane().id());
    if (doc.has_jorvel()) out += 'j' + std::to_string(doc.jorvel().id());
  }
  return out;
}

TEST(PrivacyDocumentationListTest, ReadsTheStoredListItself) {
  EXPECT_TRUE(GetDocument(nullptr).empty());
  // Two calls with null give the same object: the empty list is a function-local static that is
  // created once and not deleted, so the reference stays valid for the rest of the program.
  EXPECT_EQ(&GetDocument(nullptr), &GetDocument(nullptr));
  PrivacyDocumentation fresh;
  EXPECT_TRUE(GetDocument(&fresh).empty());
  EXPECT_EQ(&GetDocument(&fresh), &fresh.document());
  SetDocument(fresh, Documents("k1"));
  // The address stays the same after a write because SetDocument swaps the contents of the field,
  // not the field object. A reference obtained earlier therefore shows the new list.
  EXPECT_EQ(&GetDocument(&fresh), &fresh.document());
  EXPECT_EQ(Describe(GetDocument(&fresh)), "k1");
}

TEST(PrivacyDocumentationListTest, SetReplacesTheWholeList) {
  const struct {
    const char* name;
    const char* before;
    PrivacyDocumentList given;
    const char* after;
  } kCases[] = {
      {"into an empty record", "", Documents("k1 h2"), "k1 h2"},
      {"replaces, not appends", "j7 j8", Documents("h2"), "h2"},
      {"an empty list empties the field", "k1 h2", Documents(""), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PrivacyDocumentation record;
    *record.mutable_document() = Documents(c.before);
    SetDocument(record, c.given);
    EXPECT_EQ(Describe(GetDocument(&record)), c.after);
    EXPECT_EQ(record.GetReflection()->GetUnknownFields(record).field_count(), 0);
  }

  // How the start-up defaults join two approvals of one purpose.
  PrivacyDocumentation first;
  PrivacyDocumentation second;
  SetDocument(first, Documents("k1 h2"));
  SetDocument(second, Documents("j3"));
  // This is a copy, because GetDocument returns a const reference to the record's own list. The
  // copy is extended with the second list, giving k1 h2 and then j3, and is then moved back in.
  PrivacyDocumentList joined = GetDocument(&first);
  joined.MergeFrom(GetDocument(&second));
  SetDocument(first, std::move(joined));
  EXPECT_EQ(Describe(GetDocument(&first)), "k1 h2 j3");
  // Three entries of field 1, each 0A 04 plus four bytes, in list order. The inner tags 12, 0A and
  // 1A are the members kesvane, harnis and jorvel.
  EXPECT_EQ(wt::Encode(first), "0A 04 12 02 08 01 0A 04 0A 02 08 02 0A 04 1A 02 08 03");

  // A copy of the record's own list leaves it as it was.
  SetDocument(first, GetDocument(&first));
  EXPECT_EQ(Describe(GetDocument(&first)), "k1 h2 j3");
  // The by-value parameter takes the elements out of the field before the body of SetDocument
  // runs, and the swap puts them back.
  SetDocument(first, std::move(*first.mutable_document()));
  EXPECT_EQ(Describe(GetDocument(&first)), "k1 h2 j3");
}

TEST(PrivacyDocumentationListTest, MovedElementsAreHandedOverOnce) {
  // Both owners are destroyed at the end of each scope; a shared element
  // would be released twice (the sanitizer build reports it).
  {
    auto given = Documents("k1 h2");
    const PrivacyDocument* element = &given[0];
    PrivacyDocumentation record;
    *record.mutable_document() = Documents("j9");
    SetDocument(record, std::move(given));
    // The same address proves that the element was handed over, not copied. This holds because
    // neither list lives on an arena; between an arena and the heap a swap has to copy.
    EXPECT_EQ(&record.document(0), element);
    EXPECT_EQ(Describe(record.document()), "k1 h2");
  }
  {
    auto given = Documents("k1");
    PrivacyDocumentation record;
    // Passed without std::move, so the parameter is a copy: the element has another address, and
    // changing the caller's id to 5 leaves the record at 1.
    SetDocument(record, given);
    EXPECT_NE(&record.document(0), &given[0]);
    given.Mutable(0)->mutable_kesvane()->set_id(5);
    EXPECT_EQ(Describe(record.document()), "k1");
  }
}

TEST(PrivacyDocumentationSchemaTest, FieldOptions) {
  namespace cls = classification;
  const struct {
    const google::protobuf::Descriptor* type;
    const char* field;
    const char* label;
    const char* description;  // nullptr: our own text, only required non-empty
    bool go_link;
  } kCases[] = {
      {PrivacyDocument::descriptor(), "harnis", "Harnis Assessment", nullptr, true},
      {PrivacyDocument::descriptor(), "kesvane", "Kesvane bug", nullptr, false},
      {PrivacyDocument::descriptor(), "jorvel", "Jorvel launch", nullptr, true},
      {PrivacyDocument::Harnis::descriptor(), "id", "Harnis Assessment id", "ID of the Harnis Assessment", false},
      {PrivacyDocument::Harnis::descriptor(), "revision", "Harnis Assessment revision",
       "Revision of the Harnis Assessment", false},
      {PrivacyDocument::Kesvane::descriptor(), "id", "Bug number", "Kesvane ID", false},
      {PrivacyDocument::Jorvel::descriptor(), "id", "Jorvel id", "Jorvel Launch ID", false},
      {PrivacyDocumentation::descriptor(), "document", "Privacy documentation",
       "Link to Harnis Assessments, bugs or Jorvel launches that represent your privacy documentation.", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type->name() + "." + c.field);
    const auto* field = c.type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto& opts = field->options();
    EXPECT_EQ(opts.GetExtension(cls::field_label), c.label);
    if (c.description != nullptr) {
      EXPECT_EQ(opts.GetExtension(cls::field_description), c.description);
    } else {
      EXPECT_FALSE(opts.GetExtension(cls::field_description).empty());
    }
    // Compared both ways, so a link on a field listed as having none fails as well. The link's
    // text just has to be non-empty.
    EXPECT_EQ(opts.HasExtension(cls::field_go_link), c.go_link);
    if (c.go_link) {
      EXPECT_FALSE(opts.GetExtension(cls::field_go_link).empty());
    }
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes
