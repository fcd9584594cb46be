// The data-governance part's merge: each incoming attribute is folded into a
// copy of the held record by the rule of its kind.
#include "privacy/context/merge/ddtmerge.h"

#include <algorithm>
#include <map>

#include "privacy/context/builders/builders.h"
#include "privacy/context/merge/sorted_union.h"
#include "privacy/context/proto/personal_intelligence_hints.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"

namespace ddtmerge {
namespace {

namespace attrs = privacy::data_governance::attributes;
namespace cls = privacy::data_governance::attributes::classification;
using attrs::DDTContext;
using privacycontextmerge::PositionIn;
using HasCategory = cls::Category::HasCategory;
using Acceptance = attrs::Search::DataSpecs::MurrelRequestAcceptanceStatus;

// Later position wins.
constexpr cls::Confidentiality confidentialityOrder[] = {
    cls::CONFIDENTIALITY_UNDEFINED, cls::CONFIDENTIALITY_PUBLIC, cls::CONFIDENTIALITY_CONFIDENTIAL,
    cls::CONFIDENTIALITY_NEED_TO_KNOW};

// Earlier position wins, after the CONTEXT_METADATA special cases.
// CONTEXT_OTHER (1) is a deprecated value, named by its number.
constexpr cls::SemanticContext semanticContextOrder[] = {
    cls::CONTEXT_UNDEFINED,     static_cast<cls::SemanticContext>(1), cls::CONTEXT_METADATA,
    cls::CONTEXT_CONTENT,       cls::CONTEXT_CORE_CONTENT,            cls::CONTEXT_SECURITY_CONFIGURATION,
    cls::CONTEXT_CONFIGURATION, cls::CONTEXT_ATTRIBUTE};

// Later position wins.
constexpr HasCategory hasCategoryOrder[] = {cls::Category::UNDEFINED, cls::Category::NO, cls::Category::YES};

// Earlier position wins. The field's type numbers its values 0 to 6; by number
// the order is that of the weak and strong acceptance states of the request
// context's enumeration: ACCEPTED_WEAK (5), AWAITING_WEAK (4), REJECTED (3),
// REJECTED_WEAK (6), ACCEPTED (2), AWAITING (1), UNSPECIFIED (0).
constexpr Acceptance murrelRequestAcceptanceStatusReverseOrder[] = {
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_EXPLICIT_UNDEFINED,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_CANCELLED,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_REJECTED,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_REJECTED_UNINTENDED_FOLLOW_ON,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_ACCEPTED,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_AWAITING,
    attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_UNSPECIFIED};

// Takes the stricter level: PUBLIC at position 1 and NEED_TO_KNOW at position 3 give NEED_TO_KNOW.
// The order of the arguments does not matter.
cls::Confidentiality mergeConfidentiality(int a, int b) {
  const int pa = PositionIn(confidentialityOrder, a);
  const int pb = PositionIn(confidentialityOrder, b);
  // A negative position means the value is not in the table. One such value on either side makes
  // the result undefined, even if the other side is known.
  if (pa < 0 || pb < 0) return cls::CONFIDENTIALITY_UNDEFINED;
  return confidentialityOrder[pa > pb ? pa : pb];
}

// The checks run from special to general, and their order matters: zero yields to the other side,
// then CONTEXT_METADATA does, and only then does the table decide.
cls::SemanticContext mergeSemanticContext(int a, int b) {
  // The other value is returned without a table lookup, so an unlisted number passes through here,
  // while below it would become CONTEXT_UNDEFINED.
  if (a == 0) return static_cast<cls::SemanticContext>(b);
  if (b == 0) return static_cast<cls::SemanticContext>(a);
  // CONTEXT_METADATA stands before CONTEXT_CONTENT in the table and would win by position; these
  // two lines make it give way to any other nonzero value. With metadata on both sides it stays
  // metadata.
  if (a == cls::CONTEXT_METADATA) return static_cast<cls::SemanticContext>(b);
  if (b == cls::CONTEXT_METADATA) return static_cast<cls::SemanticContext>(a);
  const int pa = PositionIn(semanticContextOrder, a);
  const int pb = PositionIn(semanticContextOrder, b);
  if (pa < 0 || pb < 0) return cls::CONTEXT_UNDEFINED;
  // The smaller position wins, the reverse of mergeConfidentiality: CONTEXT_CONTENT at 3 beats
  // CONTEXT_CONFIGURATION at 6.
  return semanticContextOrder[pa < pb ? pa : pb];
}

// At most one status: the first of the order that either list holds.
void mergeAcceptance(const google::protobuf::RepeatedField<int>& a, google::protobuf::RepeatedField<int>& b) {
  // Without this, two empty lists would end up as a list holding UNSPECIFIED.
  if (a.empty() && b.empty()) return;
  // Stands when the lists hold only values outside the table.
  Acceptance best = attrs::Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_UNSPECIFIED;
  // Walks the table rather than the lists, so the first hit is the winner: ACCEPTED in one list
  // with AWAITING and REJECTED in the other gives REJECTED.
  for (Acceptance status : murrelRequestAcceptanceStatusReverseOrder) {
    const auto holds = [&](const google::protobuf::RepeatedField<int>& list) {
      return std::find(list.begin(), list.end(), static_cast<int>(status)) != list.end();
    };
    if (holds(a) || holds(b)) {
      best = status;
      break;
    }
  }
  // `b` is both input and output, so it is cleared only after the search. Several held statuses
  // collapse into one here.
  b.Clear();
  b.Add(best);
}

// The field's own name starts with "has_", so has_final_intent_health_fitness() returns its value;
// presence is has_has_final_intent_health_fitness(). YES on either side wins, then NO.
HasCategory mergeHealthFitness(const DDTContext::CustomSearch& in, const DDTContext::CustomSearch& r) {
  const auto either = [&](HasCategory v) {
    return in.has_final_intent_health_fitness() == v || r.has_final_intent_health_fitness() == v;
  };
  if (either(cls::Category::YES)) return cls::Category::YES;
  if (either(cls::Category::NO)) return cls::Category::NO;
  return cls::Category::UNDEFINED;
}

// `r` starts as a copy of the held record, so the custom search part in it supplies the held
// values and receives the result; mutable_custom_search creates it when absent. An empty incoming
// status list leaves the held list as it is, even one with several entries.
void mergeCustomSearch(const DDTContext::CustomSearch& in, DDTContext& r) {
  if (!in.murrel_request_accept_status().empty()) {
    mergeAcceptance(in.murrel_request_accept_status(),
                    *r.mutable_custom_search()->mutable_murrel_request_accept_status());
  }
  if (in.has_has_final_intent_health_fitness()) {
    DDTContext::CustomSearch* search = r.mutable_custom_search();
    search->set_has_final_intent_health_fitness(mergeHealthFitness(in, *search));
  }
}

// b's value comes before a's in hasCategoryOrder: a's value wins.
bool categoryWins(int a, int b) { return PositionIn(hasCategoryOrder, b) < PositionIn(hasCategoryOrder, a); }

// Returns the complete replacement for the minors part: the held data, raised where the incoming
// category comes later in hasCategoryOrder. A held YES is thus not lowered by an incoming NO.
cls::Category::MinorData mergeMinors(const cls::Category::MinorData& a, const DDTContext& cur) {
  if (!cur.has_minors_data()) return a;
  const cls::Category::MinorData& b = cur.minors_data();
  cls::Category::MinorData r = b;
  // The win must be strict, so equal values keep the held teens message. An incoming value outside
  // the table has a negative position and cannot win. On a win the whole message is copied, not
  // just the one field.
  if (a.has_teens_category() && categoryWins(a.teens_category().teens_data(), b.teens_category().teens_data())) {
    *r.mutable_teens_category() = a.teens_category();
  }
  if (!a.has_children_category()) return r;
  // With nothing held to compare against, the incoming children message is taken whole, whatever
  // its values.
  if (!b.has_children_category()) {
    *r.mutable_children_category() = a.children_category();
    return r;
  }
  const auto* children = cls::Category::ChildrenCategory::descriptor();
  const auto* reflection = r.children_category().GetReflection();
  cls::Category::ChildrenCategory* out = r.mutable_children_category();
  // The four fields are compared one by one, so the result can mix both sides: held YES, NO with
  // incoming NO, YES gives YES, YES. Fields 1 to 4 must exist and be single enums, since the
  // lookup result is used unchecked by the reflection calls.
  for (int number = 1; number <= 4; ++number) {
    const auto* field = children->FindFieldByNumber(number);
    const int av = reflection->GetEnumValue(a.children_category(), field);
    if (categoryWins(av, reflection->GetEnumValue(b.children_category(), field))) {
      reflection->SetEnumValue(out, field, av);
    }
  }
  return r;
}

DDTContext::DeskoraAccessControlContext mergeAccessControl(const DDTContext::DeskoraAccessControlContext& a,
                                                           const DDTContext& cur) {
  // Keyed by user index, which leaves one row per index and, the map being ordered, writes them
  // out in ascending order.
  std::map<int32_t, int64_t> statuses;
  for (const auto& row : a.user_index_service_status_mappings()) {
    // Incoming rows assign, so the last of several for one index counts; held rows are ORed in
    // afterwards. Incoming 1 then 4 for index 0, with 2 held, gives 4 | 2 = 6. Rows lacking either
    // field are dropped on both sides.
    if (row.has_user_index() && row.has_service_status()) statuses[row.user_index()] = row.service_status();
  }
  for (const auto& row : cur.deskora_access_control_context().user_index_service_status_mappings()) {
    // An index found only in held rows starts from the zero that operator[] inserts, so its status
    // comes through unchanged.
    if (row.has_user_index() && row.has_service_status()) statuses[row.user_index()] |= row.service_status();
  }
  DDTContext::DeskoraAccessControlContext out;
  for (const auto& [index, status] : statuses) {
    *out.add_user_index_service_status_mappings() =
        attrs::UserIndexServiceStatusMappingsBuilder{.user_index = index, .service_status = status}.Build();
  }
  return out;
}

}  // namespace

privacy::context::PersonalIntelligenceHints mergePersonalIntelligenceHints(
    const privacy::context::PersonalIntelligenceHints* a, const privacy::context::PersonalIntelligenceHints* b) {
  // A null side counts as no bits. The OR only adds: 0b0101 with 0b0011 gives 0b0111, so a merge
  // cannot withdraw a hint.
  const uint64_t bits = (a ? a->personal_intelligence_hints_bitset() : 0) |
                        (b ? b->personal_intelligence_hints_bitset() : 0);
  return privacy::context::PersonalIntelligenceHintsBuilder{.personal_intelligence_hints_bitset = bits}.Build();
}

// Each attribute is merged only if the incoming record has it; an absent one or an empty list
// leaves the held value. Neither input is changed.
DDTContext MergeDDTContext(const DDTContext* in, const DDTContext* cur) {
  if (in == nullptr) return cur ? *cur : DDTContext();
  // With only one side there is nothing to merge and the copy is verbatim: the rules below, such
  // as reducing the acceptance statuses to one, are not applied to it.
  if (cur == nullptr) return *in;
  DDTContext r = *cur;
  if (in->has_confidentiality()) r.set_confidentiality(mergeConfidentiality(in->confidentiality(), cur->confidentiality()));
  if (!in->source().empty()) {
    // The union is computed from the two inputs, not from `r`, so overwriting the list in `r`
    // cannot disturb it.
    privacycontextmerge::Assign(*r.mutable_source(), privacycontextmerge::SortedUnion(in->source(), cur->source()));
  }
  if (in->has_semantic_context()) {
    r.set_semantic_context(mergeSemanticContext(in->semantic_context(), cur->semantic_context()));
  }
  if (!in->dataset_tags().empty()) {
    privacycontextmerge::Assign(*r.mutable_dataset_tags(),
                                privacycontextmerge::SortedUnion(in->dataset_tags(), cur->dataset_tags()));
  }
  if (in->has_custom_search()) mergeCustomSearch(in->custom_search(), r);
  // The helper gets the whole held record because it must tell an absent minors part from an empty
  // one.
  if (in->has_minors_data()) *r.mutable_minors_data() = mergeMinors(in->minors_data(), *cur);
  if (in->has_deskora_access_control_context()) {
    *r.mutable_deskora_access_control_context() = mergeAccessControl(in->deskora_access_control_context(), *cur);
  }
  if (in->has_personal_intelligence_hints()) {
    *r.mutable_personal_intelligence_hints() = mergePersonalIntelligenceHints(
        &in->personal_intelligence_hints(), cur->has_personal_intelligence_hints() ? &cur->personal_intelligence_hints() : nullptr);
  }
  return r;
}

}  // namespace ddtmerge
