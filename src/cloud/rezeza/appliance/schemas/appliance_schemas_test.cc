// The appliance schema packages come up in their fixed order and register
// their files.
#include "cloud/rezeza/appliance/schemas/appliance_schemas.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <google/protobuf/descriptor.h>

#include "core/component.h"

namespace cloud::rezeza::appliance {
namespace {

// Brings the schemas up, then walks the expected package list against
// core::InitializedComponents(), checking each package's place and then its .proto file in the
// generated descriptor pool.
TEST(ApplianceSchemasTest, PackagesComeUpInOrderAndRegisterTheirFiles) {
  InitApplianceSchemas();
  const std::vector<std::string> packages = {
      "cloud/rezeza/appliance/qrfe/api/v1alpha1",
      "cloud/rezeza/appliance/qrfe/api/v1main",
      "cloud/rezeza/appliance/qrfe/producerapi/v1internal",
      "cloud/rezeza/appliance/offline/external/dao",
  };
  const auto& done = core::InitializedComponents();
  auto previous = done.begin();
  for (const std::string& package : packages) {
    // The search restarts from the beginning each time, so a package that came up too early is
    // still found and reported as out of order, not as absent.
    const auto found = std::find(done.begin(), done.end(), package);
    ASSERT_NE(found, done.end()) << package;
    // Equality has to pass because previous starts at begin(), where the first package may itself
    // sit. Other components may lie between the expected ones.
    EXPECT_TRUE(found >= previous) << package << " came up out of order";
    previous = found;
    const std::string file = package + (package.ends_with("v1internal") ? "/v1internal.proto"
                                        : package.ends_with("dao")      ? "/dao.proto"
                                                                         : "/rezezaappliance.proto");
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file), nullptr) << file;
  }
}

}  // namespace
}  // namespace cloud::rezeza::appliance
