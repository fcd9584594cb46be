/*
 * Feeds hand-built orders to ApplyOrder and checks the settings that come out. The early tests
 * each pin down one decision, such as where the type, the bucket or the transfer account comes
 * from, and preset a setting where "left alone" has to be told from "written". The last test
 * checks the whole result: it starts from GivenFlags, copies that as the expectation, lets a row
 * edit both the order and the expectation, and compares the two through Fields. A feature is
 * absent from an order while its pointer is null, so a test creates the feature before it fills in
 * its fields.
 */
#include "offline/customer_onboard/prendix/perm/order.h"

#include <gtest/gtest.h>

#include <functional>

namespace perm {
namespace {

using ApplianceOrder = goclient_v1alpha1::Appliance;

// Gives the caller ownership, to be moved into a feature's Destination; a feature that skips this
// keeps a null Destination, which ApplyOrder takes as "no bucket and no prefix given".
std::unique_ptr<goclient_v1alpha1::VcsDestination> Dest(const char* bucket, const char* path) {
  auto d = std::make_unique<goclient_v1alpha1::VcsDestination>();
  d->OutputBucket = bucket;
  d->OutputPath = path;
  return d;
}

// The model is looked at before connectivity: "FA_GPU_T4" with online set still gives kRudire,
// which would turn into kEnabled if the two branches changed places. Only a model outside the
// Rudire pair lets `online` decide, and an empty model counts as such.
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

// Both import features are present. The bucket and prefix come from an if/else chain that stops at
// the online feature, while the account is worked out after that chain from the offline features,
// so one order draws on both.
TEST(ApplyOrderTest, OnlineFeatureWinsBucketOfflineGivesTenantAgent) {
  ApplianceOrder order;
  // Empty on purpose, against the "from-flag" set below: the session ID is copied without a test
  // for emptiness, unlike the account and the key, which replace a setting only when they hold
  // text.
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
  // ApplyOrder can only turn UseVMEK on, so false here is the default of a new Flags, which the
  // customer key branch left alone.
  EXPECT_FALSE(f.UseVMEK);
}

// Bucket and prefix come from the first import feature the order has; one
// without a destination gives none, and a later feature does not stand in.
TEST(ApplyOrderTest, BucketAndPrefixFromTheFirstImportFeature) {
  // The three states ApplyOrder tells apart: a null feature pointer, a feature whose Destination
  // is null, and both set.
  enum Feature { kAbsent, kNoDestination, kDestination };
  struct Row { const char* name; Feature online, offline; const char* bucket, *prefix; };
  const Row rows[] = {{"no feature", kAbsent, kAbsent, "kept", "kept/"},
                      {"online import without destination", kNoDestination, kDestination, "kept", "kept/"},
                      {"only an offline import", kAbsent, kDestination, "offline-b", "off/"},
                      {"offline import without destination", kAbsent, kNoDestination, "kept", "kept/"}};
  for (const Row& r : rows) {
    ApplianceOrder order;
    if (r.online != kAbsent) order.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
    // The destination can be set without another null check, since kDestination is not kAbsent and
    // so the feature was created just above.
    if (r.online == kDestination) order.OnlineImportFeature->Destination = Dest("online-b", "on/");
    if (r.offline != kAbsent) {
      order.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
      order.OfflineImportFeature->StsAccount = "tenant@sts";
    }
    if (r.offline == kDestination) order.OfflineImportFeature->Destination = Dest("offline-b", "off/");
    Flags f;
    // Preset so that "not written" can be told from "written as empty". In the second row
    // "offline-b" is on offer, yet "kept" is expected: the online feature has already taken the
    // chain's first branch.
    f.ExistingBucketName = "kept";
    f.ObjectPrefix = "kept/";
    ApplyOrder(order, f);
    EXPECT_EQ(f.ExistingBucketName, r.bucket) << r.name;
    EXPECT_EQ(f.ObjectPrefix, r.prefix) << r.name;
    // The account does not hang on a destination or on which feature gave the bucket: the second
    // row gets "tenant@sts" though its bucket stays "kept".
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
  // The last row separates the two effects of the export branch: with no source the bucket stays
  // "kept", but the prefix is cleared all the same, and "offline-b" and "off/" are not looked at.
  const Row rows[] = {{"one source", {"src-a"}, false, "src-a"},
                      {"two sources", {"src-a", "src-b"}, false, "src-a"},
                      {"three sources", {"src-a", "src-b", "src-c"}, false, "src-a"},
                      {"beside an offline import", {"src-a", "src-b"}, true, "src-a"},
                      {"no source beside an offline import", {}, true, "kept"}};
  for (const Row& r : rows) {
    ApplianceOrder order;
    order.OfflineExportFeature = std::make_unique<goclient_v1alpha1::OfflineExportFeature>();
    // Sources are appended in the row's order, so the first one listed is the one ApplyOrder reads
    // with front().
    for (const char* bucket : r.sources) {
      order.OfflineExportFeature->Source.emplace_back();
      order.OfflineExportFeature->Source.back().Bucket = bucket;
    }
    if (r.offline_import) {
      order.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
      order.OfflineImportFeature->Destination = Dest("offline-b", "off/");
    }
    // With a customer key given, the UseVMEK check below shows that an export order does not
    // choose the provider key by itself.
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

// Applies one order twice to the same settings, first without a source and then with one. The
// order has no customer key, which is what turns UseVMEK on.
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

  // The second call works on the settings the first one left, so the bucket goes from "kept" to
  // "src-b" once there is a source to read.
  order.OfflineExportFeature->Source.emplace_back();
  order.OfflineExportFeature->Source.back().Bucket = "src-b";
  ApplyOrder(order, f);
  EXPECT_EQ(f.ExistingBucketName, "src-b");
}

// Every setting by name, so that a row shows which one went astray.
std::vector<std::string> Fields(const Flags& f) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Two of these lists are compared entry by entry, so the order is fixed and a setting missing
  // here would not be compared at all: a new field of Flags needs its own entry.
  return {"SessionID=" + f.SessionID,
          "ApplianceType=" + f.ApplianceType.raw(),
          "ExistingBucketName=" + f.ExistingBucketName,
          "CreateBucketName=" + f.CreateBucketName,
          "CreateBucketLoc=" + f.CreateBucketLoc,
          "ObjectPrefix=" + f.ObjectPrefix,
          "ExistingKeyPath=" + f.ExistingKeyPath,
          "CreateNewKey=" + flag(f.CreateNewKey),
          "CreateKMSLoc=" + f.CreateKMSLoc,
          "UseVMEK=" + flag(f.UseVMEK),
          "ExistingCustServiceAcc=" + f.ExistingCustServiceAcc,
          "TenantRVXPP4SA=" + f.TenantRVXPP4SA,
          "ExistingCorvaneSA=" + f.ExistingCorvaneSA,
          "ApplianceResource=" + f.ApplianceResource,
          "ExportSession=" + flag(f.ExportSession)};
}

// Settings as the flags left them before the order is read: a distinct value
// in every field, so a field read into the wrong setting, or a setting the
// order must not touch changed, shows.
Flags GivenFlags() {
  // UseVMEK and ExportSession are left at false: ApplyOrder only ever turns them on, so starting
  // from true would hide whether it did.
  Flags f;
  f.SessionID = "flag-session";
  f.ApplianceType = Appliance("flag-type");
  f.ExistingBucketName = "flag-bucket";
  f.CreateBucketName = "flag-new-bucket";
  f.CreateBucketLoc = "flag-bucket-loc";
  f.ObjectPrefix = "flag-prefix/";
  f.ExistingKeyPath = "flag-key-path";
  f.CreateNewKey = true;
  f.CreateKMSLoc = "flag-kms-loc";
  f.ExistingCustServiceAcc = "flag-online@p";
  f.TenantRVXPP4SA = "flag-agent@p";
  f.ExistingCorvaneSA = "flag-registration@p";
  f.ApplianceResource = "flag-resource";
  return f;
}

// Each field of the order that ApplyOrder reads lands in its own setting,
// and nothing else changes. The base order names a session, no feature and a
// customer key; each row adds to it and says what changes beyond the session
// ID and the type the base order sets.
TEST(ApplyOrderTest, EachOrderFieldGoesToItsSettingAndNoOther) {
  // `order` edits the base order and `want` the expected settings. `given`, when set, edits the
  // starting settings before the expectation is copied from them, so its changes count on both
  // sides.
  struct Row {
    const char* name;
    std::function<void(ApplianceOrder&)> order;
    std::function<void(Flags&)> want;
    std::function<void(Flags&)> given = nullptr;  // changes to GivenFlags()
  };
  // Replaces any earlier offline import with a new one, so it has to run before the feature's
  // fields are set.
  auto offline_import = [](ApplianceOrder& o) {
    o.OfflineImportFeature = std::make_unique<goclient_v1alpha1::OfflineImportFeature>();
  };
  // Makes an export feature with a single source; an empty `account` means that the feature names
  // none.
  auto export_feature = [](ApplianceOrder& o, const char* bucket, const char* account) {
    o.OfflineExportFeature = std::make_unique<goclient_v1alpha1::OfflineExportFeature>();
    o.OfflineExportFeature->Source.emplace_back();
    o.OfflineExportFeature->Source.back().Bucket = bucket;
    o.OfflineExportFeature->StsAccount = account;
  };
  // An export order from "src-b" whose feature names `account`, beside an
  // offline import naming `import_account` (none when null); and the settings
  // it gives, with the transfer account `agent` ("": the flag's kept).
  auto export_order = [=](const char* account, const char* import_account) {
    // Captures by value, because the returned function runs after export_order has returned; the
    // pointers it copies point to string literals, which outlive it.
    return [=](ApplianceOrder& o) {
      export_feature(o, "src-b", account);
      if (import_account) {
        offline_import(o);
        o.OfflineImportFeature->StsAccount = import_account;
      }
    };
  };
  auto exported = [](const char* agent) {
    return [=](Flags& f) {
      f.ExistingBucketName = "src-b";
      f.ObjectPrefix = "";
      f.ExportSession = true;
      // An empty `agent` leaves the expectation at "flag-agent@p", as ApplyOrder does when neither
      // offline feature names an account.
      if (*agent) f.TenantRVXPP4SA = agent;
    };
  };
  // The rows that capture by reference use the helpers above, which live until the test ends and
  // so outlast the rows.
  const Row rows[] = {
      {"base order", [](ApplianceOrder&) {}, [](Flags&) {}},
      {"provider key", [](ApplianceOrder& o) { o.CustomerManagedKey.clear(); }, [](Flags& f) { f.UseVMEK = true; }},
      {"Rudire model", [](ApplianceOrder& o) { o.Model = "FA_GPU_T4"; },
       [](Flags& f) { f.ApplianceType = Appliance(kRudire); }},
      {"online connectivity", [](ApplianceOrder& o) { o.OnlineEnabled = true; },
       [](Flags& f) { f.ApplianceType = Appliance(kEnabled); }},
      {"online import",
       [](ApplianceOrder& o) {
         o.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
         o.OnlineImportFeature->Destination = Dest("online-b", "on/");
       },
       [](Flags& f) {
         f.ExistingBucketName = "online-b";
         f.ObjectPrefix = "on/";
       }},
      {"offline import",
       [&](ApplianceOrder& o) {
         offline_import(o);
         o.OfflineImportFeature->Destination = Dest("offline-b", "off/");
       },
       [](Flags& f) {
         f.ExistingBucketName = "offline-b";
         f.ObjectPrefix = "off/";
       }},
      {"offline import's transfer account",
       [&](ApplianceOrder& o) {
         // No destination is set, so the bucket and prefix keep the flag's values and the account
         // is the one change expected.
         offline_import(o);
         o.OfflineImportFeature->StsAccount = "import-agent@t";
       },
       [](Flags& f) { f.TenantRVXPP4SA = "import-agent@t"; }},
      {"export", export_order("", nullptr), exported("")},
      {"export's transfer account", export_order("export-agent@t", nullptr), exported("export-agent@t")},
      {"export beside an offline import, both naming an account", export_order("export-agent@t", "import-agent@t"),
       exported("export-agent@t")},
      {"export naming no account beside an offline import naming one", export_order("", "import-agent@t"),
       exported("import-agent@t")},
      {"import order beside an export, both naming an account",
       [&](ApplianceOrder& o) {
         // The online import takes the chain's first branch, so the export branch is not entered:
         // "src-b" is ignored, ExportSession stays false, and the import feature's account is
         // tried before the export feature's.
         o.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
         o.OnlineImportFeature->Destination = Dest("online-b", "on/");
         export_feature(o, "src-b", "export-agent@t");
         offline_import(o);
         o.OfflineImportFeature->StsAccount = "import-agent@t";
       },
       [](Flags& f) {
         f.ExistingBucketName = "online-b";
         f.ObjectPrefix = "on/";
         f.TenantRVXPP4SA = "import-agent@t";
       }},
      {"provider key and export already chosen stay",
       [&](ApplianceOrder& o) {
         // A feature without a destination, in an order with a customer key: nothing here turns
         // either boolean on, so both can be true afterwards only if ApplyOrder leaves them as
         // given.
         o.OnlineImportFeature = std::make_unique<goclient_v1alpha1::OnlineImportFeature>();
       },
       [](Flags& f) {
         f.UseVMEK = true;
         f.ExportSession = true;
       },
       [](Flags& f) {
         f.UseVMEK = true;
         f.ExportSession = true;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ApplianceOrder order;
    order.SessionId = "ORDER1";
    order.CustomerManagedKey = "projects/p/locations/l/keyRings/r/cryptoKeys/k/cryptoKeyVersions/2";
    // Runs after the base values are in place, so that a row can take one away, as "provider key"
    // does with the customer key.
    r.order(order);
    Flags f = GivenFlags();
    if (r.given) r.given(f);
    // Copied before ApplyOrder runs, so a setting no row mentions is expected to keep its starting
    // value.
    Flags want = f;
    want.SessionID = "ORDER1";
    want.ApplianceType = Appliance(kDisabled);
    // When a row clears the key, the path from the flags is expected to stay: "flag-key-path" is
    // not emptied by an order without a key.
    want.ExistingKeyPath = order.CustomerManagedKey.empty() ? want.ExistingKeyPath : order.CustomerManagedKey;
    // Comes after the base expectations so that it can override them, as the Rudire row replaces
    // kDisabled with kRudire.
    r.want(want);
    ApplyOrder(order, f);
    EXPECT_EQ(Fields(f), Fields(want));
  }
}

}  // namespace
}  // namespace perm
