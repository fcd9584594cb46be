// The monitoring record's schema, and the records of contexts, requests and
// responses with and without a holder in the request context.
#include "privacy/context/monitoringdata/monitoringdata.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "privacy/context/wrapper/wrapper.h"
#include "privacy/context/wrapper/wrapper_testing.h"
#include "security/credentials/proto/wire_testing.h"

namespace monitoringdata {
namespace {

namespace wt = security::wire_testing;
using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

// Checks the record first as a schema, down to its encoded bytes, and then as the result of the
// four operations. Contexts are parsed from text, placed in header views or in holders, and the
// resulting records compared with expected text. Initialisation opens each test, and may run more
// than once in the process. The table needs propagation switched on, since the shared empty record
// would match none of its rows; the test that switches it off does so through a scoped flag.
TEST(MonitoringDataSchemaTest, RegisteredWithReservedEightAndPackedLists) {
  InitMonitoringData();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "privacy/context/go/monitoring_data.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "privacy.context.go");
  EXPECT_EQ(wt::Imports(file), (std::vector<std::string>{"privacy/context/proto/evaluation_result.proto",
                                                          "privacy/data_governance/attributes/proto/purpose.proto",
                                                          "privacy/pattributes/public/proto/semantic_purpose.proto",
                                                          "privacy/ptoken/public/core/logical_policy.proto"}));
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  // Number 8 is reserved and therefore missing from the declared numbers below; protoc rejects a
  // field that takes a reserved number.
  EXPECT_EQ(wt::ReservedNumbers(MonitoringData::descriptor()), std::vector<int>{8});
  EXPECT_EQ(wt::DeclaredNumbers(MonitoringData::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}));
  // Unset fields take no bytes, so a fresh record encodes to nothing.
  EXPECT_EQ(wt::Encode(MonitoringData()), "");
  const auto record = FromText<MonitoringData>("processing_purpose: PROVISION_OF_SERVICE_INFRASTRUCTURE "
                                               "processing_purpose: 3");
  // 0x52 is the tag of field 10 with wire type 2 (10 * 8 + 2 = 82), 02 the payload length, and 12
  // and 03 the two values. An unpacked list would repeat a tag before each value.
  EXPECT_EQ(wt::Encode(record), "52 02 12 03");
}

// Holds the operations to one shared object while the switch is off, whatever header or context
// they are given.
TEST(MonitoringDataTest, PropagationOffGivesTheSharedEmptyRecord) {
  InitMonitoringData();
  ScopedFlag off("ddt_rpc_propagation", "false");
  // A context with a product, so that the empty size checked below shows that the context was not
  // read.
  const auto pc = FromText<PrivacyContext>("prequest { origin_associated_product_id: 7 }");
  const HeaderView header{.privacy_context = &pc};
  const core::Context ctx = core::Context::Background();
  const auto shared = FromPrivacyContext(&pc);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->ByteSizeLong(), 0u);
  // Comparing shared pointers compares addresses, so an equal but separately allocated empty
  // record would fail here.
  EXPECT_EQ(FromRequest(ctx, &header), shared);
  // An absent header gives the shared record too, because the switch is tested first; with the
  // switch on it gives null.
  EXPECT_EQ(FromRequest(ctx, nullptr), shared);
  EXPECT_EQ(FromResponseServer(nullptr), shared);
  EXPECT_EQ(FromResponseClient(ctx, &header), shared);
}

// Covers the combinations of unary or stream header, product present or absent, and holder
// missing, with a product or without one. Comparing the whole record also catches fields that
// should have stayed unset.
TEST(MonitoringDataTest, Table) {
  InitMonitoringData();
  const core::Context none = core::Context::Background();
  // The holder's product 9 differs from the header's 7, so a row's result shows which of the two
  // was reported.
  const wrapper::Holder with_nine = wrapper::New();
  const auto nine = FromText<PrivacyContext>("prequest { origin_associated_product_id: 9 }");
  wrapper::Put(with_nine.get(), &nine);
  // A holder that exists but knows no product must be told apart from no holder at all: a client
  // response gives -1 for the first and an unset field for the second.
  const wrapper::Holder without_id = wrapper::New();
  const auto ddt_only = FromText<PrivacyContext>("ddt { }");
  wrapper::Put(without_id.get(), &ddt_only);

  // Fills the request part, identifier, evaluation results and compliance context but neither ddt
  // nor sot, so those two marks must be missing from the rows that use it.
  const auto seven = FromText<PrivacyContext>(
      "prequest { origin_associated_product_id: 7 semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY "
      "processing_purpose: PROVISION_OF_SERVICE } id { rand_lo: 1 } policy_evaluation_results { "
      "policy_can_store_allowed_count: 2 } compliance_policy_context { }");
  const auto no_product = FromText<PrivacyContext>("sot { }");
  // Product 0 is a real value here and must not turn into -1, and the repeated purpose 3 must
  // survive, since the lists are copied without sorting or removing repeats.
  const auto policies = FromText<PrivacyContext>(
      "prequest { origin_associated_product_id: 0 poe_enforced_return_policies: ADS_ANNOTATION "
      "poe_enforced_return_policies: AADC_GUEST_LOGGING processing_purpose: 3 processing_purpose: 3 }");
  const HeaderView unary_seven{.privacy_context = &seven};
  // Both contexts are filled on purpose. If the unary one were read for a stream call, has_prc and
  // product 7 would show up in the result.
  const HeaderView stream_no_product{.has_stream_header = true, .stream_privacy_context = &no_product,
                                     .privacy_context = &seven};

  // The records are computed while the array is initialised, so the operations have all run before
  // the loop starts and the loop just compares.
  const struct {
    const char* name;
    std::shared_ptr<const MonitoringData> got;
    const char* want;
  } kRows[] = {
      {"unary request with 7, no holder", FromRequest(none, &unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true origin_product_id: 7 no_pc_wrapper: true "
       "protocol_type: \"UNARY_RILLET\" default_origin_product_id_sent: true semantic_purpose: "
       "SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: PROVISION_OF_SERVICE policy_evaluation_results { "
       "policy_can_store_allowed_count: 2 }"},
      {"stream request without product, no holder", FromRequest(none, &stream_no_product),
       "has_sot: true no_pc_wrapper: true protocol_type: \"BIDI_RILLET\""},
      {"holder with 9, request with 7", FromRequest(wrapper::WithHolder(none, with_nine), &unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true origin_product_id: 7 semantic_purpose: "
       "SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: PROVISION_OF_SERVICE policy_evaluation_results { "
       "policy_can_store_allowed_count: 2 }"},
      {"holder without product, request with 7", FromRequest(wrapper::WithHolder(none, without_id), &unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true origin_product_id: 7 "
       "default_origin_product_id_sent: true semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: "
       "PROVISION_OF_SERVICE policy_evaluation_results { policy_can_store_allowed_count: 2 }"},
      {"holder, stream request without product", FromRequest(wrapper::WithHolder(none, with_nine), &stream_no_product),
       "has_sot: true origin_product_id: -1"},
      {"client response, holder without product", FromResponseClient(wrapper::WithHolder(none, without_id), &unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true origin_product_id: -1 semantic_purpose: "
       "SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: PROVISION_OF_SERVICE policy_evaluation_results { "
       "policy_can_store_allowed_count: 2 }"},
      {"client response, holder with 9", FromResponseClient(wrapper::WithHolder(none, with_nine), &stream_no_product),
       "has_sot: true origin_product_id: 9"},
      {"client response, no holder", FromResponseClient(none, &unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY "
       "processing_purpose: PROVISION_OF_SERVICE policy_evaluation_results { policy_can_store_allowed_count: 2 }"},
      {"server response reads the stream header", FromResponseServer(&stream_no_product),
       "has_sot: true origin_product_id: -1"},
      {"server response with 7 keeps it", FromResponseServer(&unary_seven),
       "has_prc: true has_privacy_context_id: true has_cpc: true origin_product_id: 7 semantic_purpose: "
       "SEMANTIC_PURPOSE_SERVICE_DELIVERY processing_purpose: PROVISION_OF_SERVICE policy_evaluation_results { "
       "policy_can_store_allowed_count: 2 }"},
      {"return policies and purposes in their order, product 0", FromPrivacyContext(&policies),
       "has_prc: true origin_product_id: 0 processing_purpose: 3 processing_purpose: 3 "
       "poe_enforced_return_policies: ADS_ANNOTATION poe_enforced_return_policies: AADC_GUEST_LOGGING"},
      {"context with ddt only", FromPrivacyContext(&ddt_only), "has_ddt: true origin_product_id: -1"},
      {"absent context", FromPrivacyContext(nullptr), "origin_product_id: -1"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // A null record ends the test here, because the next line dereferences it.
    ASSERT_NE(row.got, nullptr);
    ExpectText(*row.got, row.want);
  }
  // With the switch on, an absent header gives null, whereas the absent context in the last row
  // gives a record holding -1.
  EXPECT_EQ(FromRequest(none, nullptr), nullptr);
  EXPECT_EQ(FromResponseServer(nullptr), nullptr);
  EXPECT_EQ(FromResponseClient(none, nullptr), nullptr);
}

}  // namespace
}  // namespace monitoringdata
