// Reading the credentials file: only a regular file of at most 1 MiB is read;
// a device, a FIFO, a directory or a larger file is an error naming it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cloud/default_credentials.h"
#include "core/temp_dir.h"

namespace cloud {
namespace {

TEST(CredentialsFile, OnlyASmallRegularFileIsRead) {
  core::TempDir dir("credentials-file");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string at_limit = dir.path() + "/at-limit.json";
  std::ofstream(at_limit) << std::string(kMaxCredentialsFileBytes, ' ');
  const std::string over_limit = dir.path() + "/over-limit.json";
  std::ofstream(over_limit) << std::string(kMaxCredentialsFileBytes + 1, ' ');
  const std::string empty = dir.path() + "/empty.json";
  std::ofstream{empty};
  const struct {
    std::string path;
    std::string error;  // empty: read whole
    size_t size = 0;
  } cases[] = {
      {at_limit, "", kMaxCredentialsFileBytes},
      {empty, "", 0},
      {over_limit, "credentials file \"" + over_limit + "\" is larger than 1048576 bytes"},
      {"/dev/zero", "credentials file \"/dev/zero\" is not a regular file"},
      {"/dev/urandom", "credentials file \"/dev/urandom\" is not a regular file"},
      {fifo, "credentials file \"" + fifo + "\" is not a regular file"},
      {dir.path(), "credentials file \"" + dir.path() + "\" is not a regular file"},
      {dir.path() + "/missing", "reading credentials file \"" + dir.path() + "/missing\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto text = ReadCredentialsFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << c.path << ": " << text.error().Message();
      EXPECT_EQ(text->size(), c.size);
    } else {
      ASSERT_FALSE(text.ok()) << c.path;
      EXPECT_EQ(text.error().Message(), c.error);
    }
  }
}

// Fields of another type than text are refused as absent ones, never thrown;
// a required field that is absent or empty is named.
TEST(CredentialsFile, FieldsOfAnotherTypeAreErrors) {
  const Endpoints endpoints = Endpoints::FromEnvironment([](const char*) -> const char* { return nullptr; });
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":7})", "credentials file \"f\" has unsupported type \"\""},
      {R"({"type":"service_account","client_email":"a@b","private_key":"k","private_key_id":[]})", ""},
      {R"({"type":"authorized_user","client_id":1})", "credentials file \"f\" lacks \"client_id\""},
      {"[]", "credentials file \"f\" is not a JSON object"},
      // Each required field, absent or empty.
      {R"({"type":"service_account","private_key":"k"})", "credentials file \"f\" lacks \"client_email\""},
      {R"({"type":"service_account","client_email":"","private_key":"k"})",
       "credentials file \"f\" lacks \"client_email\""},
      {R"({"type":"service_account","client_email":"a@b"})", "credentials file \"f\" lacks \"private_key\""},
      {R"({"type":"service_account","client_email":"a@b","private_key":5})",
       "credentials file \"f\" lacks \"private_key\""},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s"})",
       "credentials file \"f\" lacks \"refresh_token\""},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"","refresh_token":"r"})",
       "credentials file \"f\" lacks \"client_secret\""},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r"})", ""},
      {R"({"client_id":"i","client_secret":"s","refresh_token":"r"})",
       "credentials file \"f\" has unsupported type \"\""},
      {R"({"type":"Authorized_User"})", "credentials file \"f\" has unsupported type \"Authorized_User\""},
      {"{", "credentials file \"f\" is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto source = CredentialsFromText(c.text, "f", endpoints, {"s"}, std::make_shared<HttpTransport>());
    if (*c.error == '\0') {
      EXPECT_TRUE(source.ok()) << c.text << ": " << source.error().Message();
    } else {
      ASSERT_FALSE(source.ok()) << c.text;
      EXPECT_EQ(source.error().Message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace cloud
