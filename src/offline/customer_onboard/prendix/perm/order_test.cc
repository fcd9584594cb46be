#include "offline/customer_onboard/prendix/perm/order.h"

#include <gtest/gtest.h>

namespace perm {
namespace {

using ApplianceOrder = goclient_v1alpha1::Appliance;

std::unique_ptr<goclient_v1alpha1::VcsDestination> Dest(const char* bucket, const char* path) {
  auto d = std::make_unique<goclient_v1alpha1::VcsDestination>();
  d->OutputBucket = bucket;
  d->OutputPath = path;
  return d;
}

TEST(ApplyOrderTest, TypeFromModelAndConnectivity) {
  struct Case { const char* model; bool online; std::string_view want; };
  const Case cases[] = {{"FA_STORAGE_7", false, kRudire}, {"FA_GPU_T4", true, kRudire},
                        {"TA_40_RACKABLE", true, kEnabled}, {"", false, kDisabled}};
  for (const Case& c : cases) {
    ApplianceOrder order;
    order.Model = c.model;
    order.OnlineEnabled = c.online;
    Flags f;
    ApplyOrder(order, f);
    EXPECT_EQ(f.ApplianceType.String(), c.want) << c.model;
  }
}

TEST(ApplyOrderTest, OnlineFeatureWinsBucketOfflineGivesTenantAgent) {
  ApplianceOrder order;
  order.SessionId = "";
  order.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
  order.OnlineImportFeature->Destination = Dest("online-b", "on/");
  order.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
  order.OfflineImportFeature->Destination = Dest("offline-b", "off/");
  order.OfflineImportFeature->StsAccount = "tenant@sts";
  order.CustomerManagedKey = "projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";
  Flags f;
  f.SessionID = "from-flag";
  ApplyOrder(order, f);
  EXPECT_EQ(f.SessionID, "");  // the order's session ID, even when empty
  EXPECT_EQ(f.ExistingBucketName, "online-b");
  EXPECT_EQ(f.ObjectPrefix, "on/");
  EXPECT_EQ(f.TenantRVXPP4SA, "tenant@sts");
  EXPECT_EQ(f.ExistingKeyPath, order.CustomerManagedKey);
  EXPECT_FALSE(f.UseVMEK);
}

// Bucket and prefix come from the first import feature the order has; one
// without a destination gives none, and a later feature does not stand in.
TEST(ApplyOrderTest, BucketAndPrefixFromTheFirstImportFeature) {
  enum Feature { kAbsent, kNoDestination, kDestination };
  struct Row { const char* name; Feature online, offline; const char* bucket, *prefix; };
  const Row rows[] = {{"no feature", kAbsent, kAbsent, "kept", "kept/"},
                      {"online import without destination", kNoDestination, kDestination, "kept", "kept/"},
                      {"only an offline import", kAbsent, kDestination, "offline-b", "off/"},
                      {"offline import without destination", kAbsent, kNoDestination, "kept", "kept/"}};
  for (const Row& r : rows) {
    ApplianceOrder order;
    if (r.online != kAbsent) order.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
    if (r.online == kDestination) order.OnlineImportFeature->Destination = Dest("online-b", "on/");
    if (r.offline != kAbsent) {
      order.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
      order.OfflineImportFeature->StsAccount = "tenant@sts";
    }
    if (r.offline == kDestination) order.OfflineImportFeature->Destination = Dest("offline-b", "off/");
    Flags f;
    f.ExistingBucketName = "kept";
    f.ObjectPrefix = "kept/";
    ApplyOrder(order, f);
    EXPECT_EQ(f.ExistingBucketName, r.bucket) << r.name;
    EXPECT_EQ(f.ObjectPrefix, r.prefix) << r.name;
    EXPECT_EQ(f.TenantRVXPP4SA, r.offline != kAbsent ? "tenant@sts" : "") << r.name;
    EXPECT_FALSE(f.ExportSession) << r.name;
  }
}

// An export order reads from the bucket of its first source, however many
// follow; it wins over an offline import feature of the same order, whose
// destination then gives no bucket and no prefix.
TEST(ApplyOrderTest, ExportFromTheFirstSourceBucket) {
  struct Row {
    const char* name;
    std::vector<const char*> sources;
    bool offline_import;
    const char* bucket;
  };
  const Row rows[] = {{"one source", {"src-a"}, false, "src-a"},
                      {"two sources", {"src-a", "src-b"}, false, "src-a"},
                      {"three sources", {"src-a", "src-b", "src-c"}, false, "src-a"},
                      {"beside an offline import", {"src-a", "src-b"}, true, "src-a"},
                      {"no source beside an offline import", {}, true, "kept"}};
  for (const Row& r : rows) {
    ApplianceOrder order;
    order.OfflineExportFeature = std::make_unique<goclient_v1alpha1::OfflineExportFeature>();
    for (const char* bucket : r.sources) {
      order.OfflineExportFeature->Source.emplace_back();
      order.OfflineExportFeature->Source.back().Bucket = bucket;
    }
    if (r.offline_import) {
      order.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
      order.OfflineImportFeature->Destination = Dest("offline-b", "off/");
    }
    order.CustomerManagedKey = "projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";
    Flags f;
    f.ExistingBucketName = "kept";
    f.ObjectPrefix = "kept/";
    ApplyOrder(order, f);
    EXPECT_EQ(f.ExistingBucketName, r.bucket) << r.name;
    EXPECT_EQ(f.ObjectPrefix, "") << r.name;
    EXPECT_TRUE(f.ExportSession) << r.name;
    EXPECT_FALSE(f.UseVMEK) << r.name;
  }
}

TEST(ApplyOrderTest, ExportOrderWithProviderKey) {
  ApplianceOrder order;
  order.OfflineExportFeature = std::make_unique<goclient_v1alpha1::OfflineExportFeature>();
  Flags f;
  f.ObjectPrefix = "stale/";
  f.ExistingBucketName = "kept";
  ApplyOrder(order, f);
  EXPECT_TRUE(f.ExportSession);
  EXPECT_TRUE(f.UseVMEK);
  EXPECT_EQ(f.ObjectPrefix, "");
  EXPECT_EQ(f.ExistingBucketName, "kept");  // empty source list leaves it

  order.OfflineExportFeature->Source.emplace_back();
  order.OfflineExportFeature->Source.back().Bucket = "src-b";
  ApplyOrder(order, f);
  EXPECT_EQ(f.ExistingBucketName, "src-b");
}

}  // namespace
}  // namespace perm
