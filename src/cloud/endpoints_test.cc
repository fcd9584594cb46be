#include "cloud/endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace cloud {
namespace {

TEST(Endpoints, DefaultsAndOverrides) {
  std::map<std::string, std::string> env = {
      {"PRENDIX_STORAGE_ENDPOINT", "http://127.0.0.1:9000/storage/v1//"},
      {"PRENDIX_KMS_ENDPOINT", "127.0.0.1:9001"},
      {"VELMOR_SERVICE_ACCOUNT_DOMAIN", "iam.test.example"},
      {"PRENDIX_IAM_ENDPOINT", ""},  // empty keeps the default
  };
  Endpoints e = Endpoints::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(e.storage, "http://127.0.0.1:9000/storage/v1");
  EXPECT_EQ(e.kms, "127.0.0.1:9001");
  EXPECT_EQ(e.service_account_domain, "iam.test.example");
  EXPECT_EQ(e.iam, "https://iam.velmorapis.com/v1");
  EXPECT_EQ(e.service_usage, "https://serviceusage.velmorapis.com/v1");
  EXPECT_EQ(e.api_domain, "velmorapis.com");
  EXPECT_EQ(e.credentials_file, "");
}

TEST(Endpoints, NamesFromTheProcessDomains) {
  EXPECT_EQ(ApiName("pubsub"), "pubsub." + DefaultEndpoints().api_domain);
  EXPECT_EQ(ServiceAccountEmail("la-s1", "proj"), "la-s1@proj." + DefaultEndpoints().service_account_domain);
}

}  // namespace
}  // namespace cloud
