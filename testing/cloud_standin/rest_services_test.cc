// The REST services: happy paths and the error rows each answers with.
#include <functional>

#include "standin_fixture.h"

namespace standin::testing {
namespace {

using nlohmann::json;

// One request and the status it must get. as_outsider comes last and defaults to false, so rows
// for the usual caller can leave it out.
struct Row {
  const char* name;
  const char* service;
  const char* method;
  std::string path;
  json body;
  int status;
  bool as_outsider = false;
};

class StandinRestTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    StandinConfig config;
    // Two items a page, so that four buckets are enough to need a second page.
    config.options.page_size = 2;
    StartStandin(config);
    outsider_token_ = TokenFor(kOutsider, kOutsiderKeyId);
  }
  // Sends every row (as the outsider when it says so) and checks the status and
  // the error shape.
  void ExpectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // An empty token stands for the fixture's usual caller, not for a request without
      // credentials.
      auto res = Send(row.service, row.method, row.path, row.body, row.as_outsider ? outsider_token_ : "");
      // Stops at the first row without an answer, since the lines below read from it. It ends only
      // this helper, and the test itself goes on.
      ASSERT_TRUE(res) << row.name;
      EXPECT_EQ(res->status, row.status) << row.name << ": " << res->body;
      // A row that expects success is checked by its status alone.
      if (row.status < 400) continue;
      const json body = json::parse(res->body);
      // Holds for the common API shape and the storage shape, which both put "code" and "message"
      // in an "error" object. The OAuth shape has a string there, so its errors cannot be checked
      // with these rows.
      EXPECT_EQ(body["error"]["code"], row.status) << row.name;
      EXPECT_TRUE(body["error"]["message"].is_string()) << row.name;
    }
  }

  // Needs a result that holds a response. A body that is not JSON makes parse throw, which fails
  // the test.
  json Body(const httplib::Result& res) { return json::parse(res->body); }

  std::string outsider_token_;
};

TEST_F(StandinRestTest, ServiceUsageEnablesApisOfKnownProjectsOnly) {
  auto res =
      Send("serviceusage", "POST", "/v1/projects/demo-proj/services/pubsub.velmorapis.com:enable", json::object());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Body(res)["done"], true);
  // An unknown project is answered with 403, just like one the caller has no rights on, not with
  // 404. The 404 is kept for the path whose verb ":disable" the service does not answer.
  ExpectRows(
      {{"unknown project", "serviceusage", "POST", "/v1/projects/nope/services/pubsub.velmorapis.com:enable",
        json::object(), 403},
       {"caller without rights", "serviceusage", "POST", "/v1/projects/demo-proj/services/pubsub.velmorapis.com:enable",
        json::object(), 403, true},
       {"not an API identifier", "serviceusage", "POST", "/v1/projects/demo-proj/services/pubsub:enable",
        json::object(), 403},
       {"unknown path", "serviceusage", "POST", "/v1/projects/demo-proj/services/x:disable", json::object(), 404}});
  EXPECT_EQ(Body(res)["response"]["service"]["state"], "ENABLED");

  // A project without billing: an operation done with an error, and nothing
  // enabled; with pending enables, an operation not yet done.
  const std::string path = "/v1/projects/demo-proj/services/monitoring.velmorapis.com:enable";
  // Changes or reads the project under the lock that handlers hold, since they run on the server's
  // threads. The lock ends with each call; a Send made while holding it would wait forever for its
  // handler.
  auto project = [&](const std::function<void(Project&)>& set) {
    std::lock_guard lock(standin_->backend().mu);
    set(standin_->backend().state.projects.at(kProject));
  };
  project([](Project& p) { p.billing = false; });
  auto failed = Send("serviceusage", "POST", path, json::object());
  // The HTTP status is 200 even though enabling failed: the failure sits inside the finished
  // operation, where code 9 is gRPC's FAILED_PRECONDITION. A client that looks only at the status
  // would miss it.
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(Body(failed),
            (json{{"name", "operations/acf.p2-1234-monitoring.velmorapis.com"},
                  {"done", true},
                  {"error", {{"code", 9}, {"message", "Billing account for project 1234 is not found."}}}}));
  // Checks first that the failed call left the service disabled, then restores billing, so that
  // the next answer depends on pending_enables alone.
  project([](Project& p) {
    EXPECT_FALSE(p.enabled_services.count("monitoring.velmorapis.com"));
    p.billing = true;
    p.pending_enables = true;
  });
  auto pending = Send("serviceusage", "POST", path, json::object());
  EXPECT_EQ(pending->status, 200);
  // The whole body is compared, so a pending operation must leave out "done" altogether, not send
  // it as false.
  EXPECT_EQ(Body(pending), (json{{"name", "operations/acf.p2-1234-monitoring.velmorapis.com"}}));
  // The service is already recorded as enabled although the operation was reported as unfinished.
  project([](Project& p) { EXPECT_TRUE(p.enabled_services.count("monitoring.velmorapis.com")); });
}

TEST_F(StandinRestTest, StorageCreatesBucketsAndRefusesTakenOrBadNames) {
  auto res = Send("storage", "POST", "/storage/v1/b?project=demo-proj",
                  {{"name", "new-bucket"}, {"location", "us-east1"}, {"storageClass", "STANDARD"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The location was sent as "us-east1" and comes back in capitals.
  EXPECT_EQ(Body(res)["location"], "US-EAST1");
  EXPECT_EQ(Body(res)["storageClass"], "STANDARD");
  // Bucket names are shared by all projects: "existing-bucket" is refused in other-proj as well.
  // That row runs as the outsider, who has rights on other-proj and so gets the 409 and not a 403.
  // "abc-def" can be used in three rows because none of them creates it.
  ExpectRows({{"same name again", "storage", "POST", "/storage/v1/b?project=demo-proj", {{"name", "new-bucket"}}, 409},
              {"taken by another project",
               "storage",
               "POST",
               "/storage/v1/b?project=other-proj",
               {{"name", "existing-bucket"}},
               409,
               true},
              {"bad name", "storage", "POST", "/storage/v1/b?project=demo-proj", {{"name", "Bad_Name!"}}, 400},
              {"no project", "storage", "POST", "/storage/v1/b", {{"name", "abc-def"}}, 400},
              {"unknown project", "storage", "POST", "/storage/v1/b?project=nope", {{"name", "abc-def"}}, 403},
              {"caller without rights",
               "storage",
               "POST",
               "/storage/v1/b?project=demo-proj",
               {{"name", "abc-def"}},
               403,
               true}});
  // Repeats the refused request to check the reason, which ExpectRows does not look at.
  const json error = Body(Send("storage", "POST", "/storage/v1/b?project=demo-proj", {{"name", "new-bucket"}}));
  EXPECT_EQ(error["error"]["errors"][0]["reason"], "conflict");
}

TEST_F(StandinRestTest, StorageListsBucketsAcrossPages) {
  // Together with "existing-bucket" this makes four buckets, which fill exactly two pages of two.
  for (const char* name : {"b-one", "b-two", "b-three"}) {
    ASSERT_EQ(Send("storage", "POST", "/storage/v1/b?project=demo-proj", {{"name", name}})->status, 200);
  }
  std::vector<std::string> names;
  std::string token;
  int pages = 0;
  // The first request has no pageToken, and each later one passes on the token from the page
  // before. The loop ends when nextPageToken is missing, which the default "" stands for.
  do {
    auto res = Send("storage", "GET", "/storage/v1/b?project=demo-proj" + (token.empty() ? "" : "&pageToken=" + token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = Body(res);
    for (const json& item : body.value("items", json::array())) names.push_back(item["name"]);
    token = body.value("nextPageToken", "");
    ++pages;
  } while (!token.empty());
  // Exactly two: the last page is full, and still it must not offer a token that leads to an empty
  // third page.
  EXPECT_EQ(pages, 2);
  // The order is by name, not by creation, so "b-three" comes before "b-two".
  EXPECT_EQ(names, (std::vector<std::string>{"b-one", "b-three", "b-two", "existing-bucket"}));
  EXPECT_EQ(Send("storage", "GET", "/storage/v1/b?project=demo-proj&pageToken=bogus")->status, 400);
  // A project without buckets gets an answer with no "items" member at all, which is why the loop
  // above reads it with a default.
  EXPECT_FALSE(
      Body(Send("storage", "GET", "/storage/v1/b?project=other-proj", nullptr, outsider_token_)).contains("items"));
}

TEST_F(StandinRestTest, BucketPolicyWritesNeedTheCurrentEtag) {
  auto read = Send("storage", "GET", "/storage/v1/b/existing-bucket/iam");
  ASSERT_EQ(read->status, 200) << read->body;
  json policy = Body(read);
  // The policy keeps the etag it was read with, which is what allows the write below.
  policy["bindings"].push_back({{"role", "roles/storage.admin"}, {"members", {"serviceAccount:a@b.c"}}});
  auto write = Send("storage", "PUT", "/storage/v1/b/existing-bucket/iam", policy);
  ASSERT_EQ(write->status, 200) << write->body;
  // The write gives the policy a new etag, so `policy` in this test is stale from here on. The 412
  // row and the last check both rely on that.
  EXPECT_NE(Body(write)["etag"], policy["etag"]);
  EXPECT_EQ(Body(write)["bindings"].size(), 2u);
  // The row with the bare "serviceAccount:" sends no etag, so its 400 comes from the member with
  // nothing after the colon and not from a stale etag. Reading and writing a missing bucket both
  // give 404.
  ExpectRows({{"stale etag", "storage", "PUT", "/storage/v1/b/existing-bucket/iam", policy, 412},
              {"member without identity",
               "storage",
               "PUT",
               "/storage/v1/b/existing-bucket/iam",
               {{"bindings", {{{"role", "roles/storage.admin"}, {"members", {"serviceAccount:"}}}}}},
               400},
              {"missing bucket read", "storage", "GET", "/storage/v1/b/no-such/iam", nullptr, 404},
              {"missing bucket write", "storage", "PUT", "/storage/v1/b/no-such/iam", json::object(), 404},
              {"caller without rights", "storage", "GET", "/storage/v1/b/existing-bucket/iam", nullptr, 403, true}});
  // Still refused on a second try: the refused writes in between have not made the old etag valid
  // again.
  EXPECT_EQ(Body(Send("storage", "PUT", "/storage/v1/b/existing-bucket/iam", policy))["error"]["errors"][0]["reason"],
            "conditionNotMet");
}

TEST_F(StandinRestTest, IamCreatesAccountsOnceAndLooksThemUp) {
  const json create = {{"accountId", "la-s1abc"}, {"serviceAccount", {{"displayName", "online"}}}};
  auto res = Send("iam", "POST", "/v1/projects/demo-proj/serviceAccounts", create);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string email = Body(res)["email"];
  // The address is built from the account ID and the project ID: "la-s1abc" in "demo-proj".
  EXPECT_EQ(email, "la-s1abc@demo-proj.iam.velmorserviceaccount.com");
  EXPECT_EQ(Body(res)["displayName"], "online");
  // "-" takes the place of the project, so the account is found by its address alone. "%40" is an
  // encoded "@" that routing decodes; the outsider row below sends the "@" as it is.
  auto got = Send("iam", "GET", "/v1/projects/-/serviceAccounts/la-s1abc%40demo-proj.iam.velmorserviceaccount.com");
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(Body(got)["email"], email);
  // The first row repeats the request that succeeded above, so an account can be created only
  // once. An unknown project gives 403, while an unknown account in a known project gives 404.
  ExpectRows({{"exists", "iam", "POST", "/v1/projects/demo-proj/serviceAccounts", create, 409},
              {"bad account ID", "iam", "POST", "/v1/projects/demo-proj/serviceAccounts", {{"accountId", "ab"}}, 400},
              {"unknown project", "iam", "POST", "/v1/projects/nope/serviceAccounts", create, 403},
              {"unknown account", "iam", "GET",
               "/v1/projects/-/serviceAccounts/x%40demo-proj.iam.velmorserviceaccount.com", nullptr, 404},
              {"caller without rights", "iam", "GET", "/v1/projects/-/serviceAccounts/" + email, nullptr, 403, true}});
  // This service reports the conflict by its status name, where storage uses a reason.
  EXPECT_EQ(Body(Send("iam", "POST", "/v1/projects/demo-proj/serviceAccounts", create))["error"]["status"],
            "ALREADY_EXISTS");
}

TEST_F(StandinRestTest, ProjectPolicyReadsVersionThreeAndChecksEtags) {
  // Reading is a POST here, because the wanted policy version travels in the body.
  auto read = Send("resourcemanager", "POST", "/v1/projects/demo-proj:getIamPolicy",
                   {{"options", {{"requestedPolicyVersion", 3}}}});
  ASSERT_EQ(read->status, 200) << read->body;
  json policy = Body(read);
  policy["bindings"].push_back({{"role", "roles/pubsub.editor"}, {"members", {"serviceAccount:agent@x.y"}}});
  auto write = Send("resourcemanager", "POST", "/v1/projects/demo-proj:setIamPolicy", {{"policy", policy}});
  ASSERT_EQ(write->status, 200) << write->body;
  // The project starts with one binding, so the added one makes two. Sending back everything that
  // was read is what keeps the first.
  EXPECT_EQ(Body(write)["bindings"].size(), 2u);
  // `policy` still has the etag from before the write, hence the 412. Version 2 is refused
  // although version 3 was accepted above, and a write whose body lacks "policy" is a 400.
  ExpectRows(
      {{"stale etag", "resourcemanager", "POST", "/v1/projects/demo-proj:setIamPolicy", {{"policy", policy}}, 412},
       {"no policy", "resourcemanager", "POST", "/v1/projects/demo-proj:setIamPolicy", json::object(), 400},
       {"bad version",
        "resourcemanager",
        "POST",
        "/v1/projects/demo-proj:getIamPolicy",
        {{"options", {{"requestedPolicyVersion", 2}}}},
        400},
       {"unknown project", "resourcemanager", "POST", "/v1/projects/nope:getIamPolicy", json::object(), 403},
       {"caller without rights", "resourcemanager", "POST", "/v1/projects/demo-proj:getIamPolicy", json::object(), 403,
        true}});
  // The same 412 as in the first row, now checked for its status name.
  EXPECT_EQ(Body(Send("resourcemanager", "POST", "/v1/projects/demo-proj:setIamPolicy",
                      {{"policy", policy}}))["error"]["status"],
            "FAILED_PRECONDITION");
}

// A policy holding a conditional binding (a bucket's, a project's, a key's) is
// refused, in the service's words, to a reader that does not ask for version
// 3; read at version 3 it is written back with its condition kept (every field
// of it), and a condition needs version 3 to be written.
TEST_F(StandinRestTest, ConditionalPolicyNeedsVersionThreeToRead) {
  // One service's way to read and write a policy. The plain read and the version 3 read differ in
  // the path for storage, which takes the version as a query parameter, and in the body for
  // resourcemanager; so both come in pairs.
  struct Case {
    const char* service;
    std::string read_method, read_path, read3_path;
    json read_body, read3_body;
    std::string write_method, write_path;
    // Storage takes the policy itself as the body; resourcemanager expects it under "policy".
    std::function<json(const json&)> wrap;  // the write's body around a policy
  };
  const Case cases[] = {
      {"storage", "GET", "/storage/v1/b/existing-bucket/iam",
       "/storage/v1/b/existing-bucket/iam?optionsRequestedPolicyVersion=3", nullptr, nullptr, "PUT",
       "/storage/v1/b/existing-bucket/iam", [](const json& p) { return p; }},
      {"resourcemanager", "POST", "/v1/projects/demo-proj:getIamPolicy", "/v1/projects/demo-proj:getIamPolicy",
       json::object(), {{"options", {{"requestedPolicyVersion", 3}}}}, "POST", "/v1/projects/demo-proj:setIamPolicy",
       [](const json& p) { return json{{"policy", p}}; }},
  };
  const json conditional = {{"role", "roles/viewer"},
                            {"members", {"user:a@b.c"}},
                            {"condition", {{"expression", "request.time < timestamp(\"2030-01-01T00:00:00Z\")"},
                                           {"title", "until 2030"}}}};
  for (const Case& c : cases) {
    // Names the service in each failure, since both cases run through the same lines.
    SCOPED_TRACE(c.service);
    // Read at version 3 to start from the current policy with its etag; the writes below are then
    // judged by their version and not refused as stale.
    json policy = Body(Send(c.service, c.read_method, c.read3_path, c.read3_body));
    policy["bindings"].push_back(conditional);
    // The policy has a condition now but does not yet say version 3, so the write must fail.
    auto version1 = Send(c.service, c.write_method, c.write_path, c.wrap(policy));
    EXPECT_EQ(version1->status, 400);
    EXPECT_EQ(Body(version1)["error"]["message"], "Conditional role bindings require policy version 3.");
    policy["version"] = 3;
    // The same policy and etag go through once the version is 3, which also shows that the refused
    // write changed nothing.
    ASSERT_EQ(Send(c.service, c.write_method, c.write_path, c.wrap(policy))->status, 200);

    // The stored policy has a condition from here on, so a read that does not ask for version 3 is
    // refused instead of leaving the condition out.
    auto refused = Send(c.service, c.read_method, c.read_path, c.read_body);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Body(refused)["error"]["message"],
              "The policy has conditional role bindings; request policy version 3 to read it.");
    json read = Body(Send(c.service, c.read_method, c.read3_path, c.read3_body));
    EXPECT_EQ(read["version"], 3);
    // The new binding was added last and is expected back in that place. Whole objects are
    // compared, so a lost title or expression would fail the test.
    EXPECT_EQ(read["bindings"].back(), conditional);
    // Writes back exactly what was read, as a client does that changes something else, and the
    // condition must survive that too.
    ASSERT_EQ(Send(c.service, c.write_method, c.write_path, c.wrap(read))->status, 200);
    EXPECT_EQ(Body(Send(c.service, c.read_method, c.read3_path, c.read3_body))["bindings"].back(), conditional);
  }

  namespace kms = velmor::cloud::kms::v1;
  // The same rules for a key's policy over gRPC, where INVALID_ARGUMENT takes the place of the
  // 400.
  auto stub = KmsStub();
  kms::GetIamPolicyRequest get;
  get.set_resource("projects/demo-proj/locations/global/keyRings/ring1/cryptoKeys/dec4096");
  kms::Policy policy;
  ASSERT_TRUE(stub->GetIamPolicy(KmsContext().get(), get, &policy).ok());
  kms::Binding* binding = policy.add_bindings();
  binding->set_role("roles/cloudkms.publicKeyViewer");
  binding->add_members("user:a@b.c");
  binding->mutable_condition()->set_expression("request.time < timestamp(\"2030-01-01T00:00:00Z\")");
  binding->mutable_condition()->set_title("until 2030");
  // Description and location are set as well, so that all four fields of the condition are
  // covered.
  binding->mutable_condition()->set_description("contractors");
  binding->mutable_condition()->set_location("policy.yaml:3");
  // A copy, because `binding` points into `policy`, which the later reads overwrite.
  const kms::Binding wanted = *binding;
  kms::SetIamPolicyRequest set;
  set.set_resource(get.resource());
  *set.mutable_policy() = policy;
  kms::Policy written;
  // The version is not set to 3 yet, so the condition is refused.
  EXPECT_EQ(stub->SetIamPolicy(KmsContext().get(), set, &written).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  set.mutable_policy()->set_version(3);
  ASSERT_TRUE(stub->SetIamPolicy(KmsContext().get(), set, &written).ok());
  // `get` has no options so far, so this is the read that does not ask for version 3.
  grpc::Status refused = stub->GetIamPolicy(KmsContext().get(), get, &policy);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "The policy has conditional role bindings; request policy version 3 to read it.");
  get.mutable_options()->set_requested_policy_version(3);
  ASSERT_TRUE(stub->GetIamPolicy(KmsContext().get(), get, &policy).ok());
  EXPECT_EQ(policy.version(), 3);
  // The key had no bindings at first, so the added one is the only one.
  ASSERT_EQ(policy.bindings_size(), 1);
  // Protobuf messages have no operator==, so their text forms are compared.
  EXPECT_EQ(policy.bindings(0).ShortDebugString(), wanted.ShortDebugString());
}

TEST_F(StandinRestTest, StorageTransferAgentNeedsUserProjectAndEnabledApi) {
  const std::string path = "/v1/velmorServiceAccounts/demo-proj";
  const httplib::Headers user_project = {{"X-Qorv-User-Project", "demo-proj"}};
  // Without the X-Qorv-User-Project header the call fails with 400, before it matters whether the
  // API is enabled.
  EXPECT_EQ(Send("storagetransfer", "GET", path)->status, 400);
  auto disabled = Send("storagetransfer", "GET", path, nullptr, "", user_project);
  EXPECT_EQ(disabled->status, 403);
  EXPECT_EQ(Body(disabled)["error"]["errors"][0]["reason"], "SERVICE_DISABLED");
  ASSERT_EQ(Send("serviceusage", "POST", "/v1/projects/demo-proj/services/storagetransfer.velmorapis.com:enable",
                 json::object())
                ->status,
            200);
  auto res = Send("storagetransfer", "GET", path, nullptr, "", user_project);
  ASSERT_EQ(res->status, 200) << res->body;
  // The address holds the project number, 1234, not the project ID.
  EXPECT_EQ(Body(res)["accountEmail"], "project-1234@storage-transfer-service.iam.velmorserviceaccount.com");
  // The project in the header is checked on its own: the path still names a valid one, but the
  // unknown one gives 403.
  EXPECT_EQ(Send("storagetransfer", "GET", path, nullptr, "", {{"X-Qorv-User-Project", "nope"}})->status, 403);
}

TEST_F(StandinRestTest, ApplianceOrdersAreReadByResourceName) {
  // The query is cut off before routing, so the extra parameters do not keep the path from
  // matching.
  const std::string path =
      "/v1alpha1/projects/demo-proj/locations/us-central1/appliances/app1?alt=json&prettyPrint=false";
  auto res = Send("appliance", "GET", path);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Body(res)["sessionId"], "S1");
  EXPECT_EQ(Body(res)["offlineImportFeature"]["stsAccount"], "tenant@tenant.iam.velmorserviceaccount.com");
  // A missing order in a known project is 404; an unknown project is 403, whatever order the path
  // names.
  ExpectRows(
      {{"missing order", "appliance", "GET", "/v1alpha1/projects/demo-proj/locations/us-central1/appliances/nope",
        nullptr, 404},
       {"unknown project", "appliance", "GET", "/v1alpha1/projects/nope/locations/l/appliances/app1", nullptr, 403},
       {"caller without rights", "appliance", "GET", path, nullptr, 403, true}});
}

TEST_F(StandinRestTest, MalformedOrMistypedJsonBodyIsRefused) {
  // Posted directly, because Send takes a json value and so cannot send broken text. The token is
  // needed: without it the answer would be 401 before the body is looked at.
  auto res = Client("storage")->Post("/storage/v1/b?project=demo-proj", AuthHeaders(deployer_token_), "{not json",
                                     "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // These bodies are valid JSON with a member of the wrong kind, a number for a text and a text
  // for an object. A handler that trips over one throws a json exception, which Dispatch turns
  // into a 400.
  ExpectRows({{"location not a text",
               "storage",
               "POST",
               "/storage/v1/b?project=demo-proj",
               {{"name", "typed-bucket"}, {"location", 5}},
               400},
              {"options not an object",
               "resourcemanager",
               "POST",
               "/v1/projects/demo-proj:getIamPolicy",
               {{"options", "v3"}},
               400}});
}

}  // namespace
}  // namespace standin::testing
