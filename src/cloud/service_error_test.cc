// How a service's refusal becomes what the user reads and what the steps
// classify by: the canonical code of each HTTP status and the status of each
// code, the code names, the error's text, and which answers are successes.
#include "cloud/service_error.h"

#include <gtest/gtest.h>

#include "cloud/rest_client.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

TEST(ServiceCodes, EachHttpStatusHasItsCanonicalCode) {
  const struct {
    int http;
    status::Code code;
  } cases[] = {
      {400, status::kInvalidArgument},     {401, status::kUnauthenticated},    {402, status::kFailedPrecondition},
      {403, status::kPermissionDenied},    {404, status::kNotFound},           {405, status::kFailedPrecondition},
      {409, status::kAlreadyExists},       {412, status::kFailedPrecondition}, {416, status::kOutOfRange},
      {418, status::kFailedPrecondition},  {429, status::kResourceExhausted},  {499, status::kCancelled},
      {500, status::kInternal},            {501, status::kUnimplemented},      {502, status::kUnavailable},
      {503, status::kUnavailable},         {504, status::kDeadlineExceeded},   {505, status::kInternal},
      {599, status::kInternal},            {600, status::kUnknown},            {399, status::kUnknown},
      {302, status::kUnknown},             {200, status::kUnknown},            {0, status::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeForHttpStatus(c.http), c.code) << c.http;
}

// The status a refused request of each code is answered with, as the
// services give it (an operation's error reads as such a refusal).
TEST(ServiceCodes, EachCodeHasTheHttpStatusItIsRefusedWith) {
  const int want[] = {500, 499, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  static_assert(std::size(want) == status::kUnauthenticated + 1);
  for (status::Code code = status::kOk; code <= status::kUnauthenticated; ++code) {
    EXPECT_EQ(HttpStatusForCode(code), want[code]) << status::CodeString(code);
  }
  EXPECT_EQ(HttpStatusForCode(17), 500);
  EXPECT_EQ(HttpStatusForCode(-1), 500);
}

TEST(ServiceCodes, NamesAreReadExactly) {
  const struct {
    const char* name;
    std::optional<status::Code> code;
  } cases[] = {
      {"OK", status::kOk},
      {"CANCELLED", status::kCancelled},
      {"INVALID_ARGUMENT", status::kInvalidArgument},
      {"FAILED_PRECONDITION", status::kFailedPrecondition},
      {"DATA_LOSS", status::kDataLoss},
      {"UNAUTHENTICATED", status::kUnauthenticated},
      {"not_found", std::nullopt},
      {"NOT_FOUND ", std::nullopt},
      {"NOT", std::nullopt},
      {"", std::nullopt},
      {"9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeFromName(c.name), c.code) << c.name;
}

// The error of a refusal: "Error <status>: <message>[, <reason>]", the code
// from the answer's status when it names an error, else from the HTTP status;
// an answer of another shape is quoted.
TEST(ErrorFromAnswer, ReadsMessageReasonAndCodeOfEachShape) {
  const struct {
    const char* name;
    int http;
    std::string body;
    std::string text;
    status::Code code;
  } cases[] = {
      {"whole", 404, R"({"error":{"code":404,"message":"m","status":"NOT_FOUND","errors":[{"reason":"notFound"}]}})",
       "Error 404: m, notFound", status::kNotFound},
      {"status against the HTTP status", 400, R"({"error":{"message":"m","status":"UNAVAILABLE"}})", "Error 400: m",
       status::kUnavailable},
      {"status OK", 500, R"({"error":{"message":"m","status":"OK"}})", "Error 500: m", status::kInternal},
      {"status not a text", 403, R"({"error":{"message":"m","status":7}})", "Error 403: m",
       status::kPermissionDenied},
      {"no errors", 409, R"({"error":{"message":"m","errors":[]}})", "Error 409: m", status::kAlreadyExists},
      {"first error not an object", 409, R"({"error":{"message":"m","errors":["r",{"reason":"x"}]}})",
       "Error 409: m", status::kAlreadyExists},
      {"reason not a text", 409, R"({"error":{"message":"m","errors":[{"reason":5}]}})", "Error 409: m",
       status::kAlreadyExists},
      {"only the first reason", 409, R"({"error":{"message":"m","errors":[{"message":"a"},{"reason":"b"}]}})",
       "Error 409: m", status::kAlreadyExists},
      {"message not a text", 429, R"({"error":{"message":["m"]}})", R"(Error 429: {"error":{"message":["m"]}})",
       status::kResourceExhausted},
      {"error a text", 400, R"({"error":"invalid_grant"})", R"(Error 400: {"error":"invalid_grant"})",
       status::kInvalidArgument},
      {"not JSON", 502, "Bad Gateway", "Error 502: Bad Gateway", status::kUnavailable},
      {"empty", 503, "", "Error 503: ", status::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = ErrorFromAnswer(HttpResponse{c.http, c.body});
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(status::ApproximateCanonicalCode(err), c.code);
    EXPECT_EQ(HttpStatusOf(core::Errorf("step: %w", err)), c.http);
  }
  EXPECT_EQ(HttpStatusOf(core::New("no service error")), 0);
}

// Only a 2xx answer is a success, and only a JSON object (or nothing) is read
// from one.
TEST(ReadAnswer, SuccessIsA2xxObject) {
  const struct {
    long http;
    std::string body;
    std::string error;  // empty: read
    Json read = nullptr;
  } cases[] = {
      {200, R"({"a":1})", "", Json{{"a", 1}}},
      {201, R"({"a":1})", "", Json{{"a", 1}}},
      {204, "", "", Json::object()},
      {299, "{}", "", Json::object()},
      {199, "{}", "Error 199: {}"},
      {300, "{}", "Error 300: {}"},
      {404, R"({"error":{"message":"gone"}})", "Error 404: gone"},
      {200, "null", "generic::internal: GET u: the answer is not a JSON object"},
      {200, "[]", "generic::internal: GET u: the answer is not a JSON object"},
      {200, " ", "generic::internal: GET u: the answer is not JSON"},
      {200, "{", "generic::internal: GET u: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Sprintf("%d %s", c.http, c.body));
    auto answer = ReadAnswer("GET", "u", HttpResponse{c.http, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(*answer, c.read);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace cloud
