#!/usr/bin/env python3
"""Writes identifiers.proto from the table below.

  gen_identifiers.py SRC_ROOT OUT

The checked-in .proto is the source the build compiles; this script is run by
hand after the table changes. Where a row names a semantic type or a
retention identifier by number, the name is read from the file that declares
it (SRC_ROOT/storage/datapol/annotations/proto/semantic_annotations.proto and
SRC_ROOT/privacy/data_governance/attributes/proto/identifier.proto), so the
texts always name declared values.
"""

import re
import sys

TOO_GENERIC = "Too generic: choose a more detailed identifier kind below this one."
NO_KIND = "Stands for no real identifier kind: choose the kind the data holds."
PHASED_OUT = "This identifier kind is being phased out: do not choose it for new data."

# name, number, parent, what it identifies, options (datapol, retention,
# quenby, glimmet, warning). A datapol or retention given as a number is
# resolved to the declared name of that number.
ROWS = [
    ("ID_UNKNOWN", 0, None, "an identifier of a kind not known", dict(retention="UNKNOWN_IDENTIFIER")),
    ("ID_NONE", 82, None, "no identifier: the data is keyed by none", dict(retention="NO_IDENTIFIER")),
    ("ID_OTHER", 1, None, "an identifier of a kind not listed", dict(warning=NO_KIND)),
    ("ID_GENERIC", 2, None, "an identifier of any kind", dict(warning=TOO_GENERIC)),
    ("ID_USER", 3, "ID_GENERIC", "a person or an entity", dict(warning=TOO_GENERIC)),
    ("ID_KESTOVA", 4, "ID_USER", "a user of the company directly",
     dict(datapol="ST_IDENTIFYING_ID", warning=TOO_GENERIC)),
    ("ID_ALDUNE", 5, "ID_KESTOVA", "an account of the account system", dict(datapol="ST_ALDUNE_ID", retention=2)),
    ("ID_EMAIL", 6, "ID_KESTOVA", "an e-mail address", dict(datapol="ST_EMAIL_ID", retention="END_USER_EMAIL")),
    ("ID_USERNAME", 7, "ID_KESTOVA", "a username", dict(datapol="ST_USERNAME", retention="USERNAME")),
    ("ID_EMPLOYEE_USERNAME", 89, "ID_KESTOVA_RELATIONSHIP", "an employee's username",
     dict(retention="EMPLOYEE_USERNAME")),
    ("ID_PAYMENTS_RISK_DATA", 9, "ID_KESTOVA", "payments risk data", dict(datapol="ST_PAYMENTS_RISK_DATA")),
    ("ID_CLOUD_PROJECT", 45, "ID_KESTOVA", "a cloud project",
     dict(datapol="ST_CLOUD_PROJECT_ID", retention="CLOUD_PROJECT_ID")),
    ("ID_CLOUD_RESOURCE_NAME", 96, "ID_KESTOVA", "a customer-provided name of cloud resources",
     dict(datapol="ST_CLOUD_RESOURCE_NAME", retention="CLOUD_RESOURCE_NAME")),
    ("ID_CLOUD_RESOURCE_NAME_PSEUDONYMOUS", 97, "ID_KESTOVA", "a cloud resource name in pseudonymous form",
     dict(datapol="ST_CLOUD_RESOURCE_NAME_PSEUDONYMOUS", retention="CLOUD_RESOURCE_NAME_PSEUDONYMOUS")),
    ("ID_SESSION", 18, "ID_USER", "a session",
     dict(datapol="ST_SESSION_ID", quenby="QUENBY_ST_SESSION_ID")),
    ("ID_EXPERIMENT", 19, "ID_SESSION", "an experiment", dict(datapol="ST_EXPERIMENT_ID")),
    ("ID_PSEUDONYMOUS", 25, "ID_USER", "a user pseudonymously",
     dict(datapol="ST_PSEUDONYMOUS_ID", warning=TOO_GENERIC)),
    ("ID_ISOLATED_PSEUDONYMOUS", 108, "ID_PSEUDONYMOUS", "a user pseudonymously, isolated to one use",
     dict(datapol="ST_ISOLATED_PSEUDONYMOUS_ID")),
    ("ID_REVERSIBLE_PSEUDONYMOUS", 112, "ID_PSEUDONYMOUS", "a user through a reversibly pseudonymised identifier",
     dict(retention="REVERSIBLE_PSEUDO_ID")),
    ("ID_QUILLOP", 27, "ID_PSEUDONYMOUS", "a signed-out visitor", dict(datapol="ST_QUILLOP_ID", retention=10)),
    ("ID_OSTAVI_LOGGING2", 32, "ID_PSEUDONYMOUS", "a user in the second logging identifier",
     dict(datapol="ST_OSTAVI_LOGGING_ID2")),
    ("ID_QUENBY_VISITOR", 35, "ID_PSEUDONYMOUS", "a visitor of the video service",
     dict(datapol="ST_QUENBY_VISITOR_ID", retention=11)),
    ("ID_KESTOVA_RELATIONSHIP", 36, "ID_USER", "a party in a relationship with the company",
     dict(datapol="ST_VELMOR_RELATIONSHIP_ID", warning=TOO_GENERIC)),
    ("ID_CUSTOMER", 37, "ID_KESTOVA_RELATIONSHIP", "a customer", dict(datapol="ST_CUSTOMER_ID")),
    ("ID_PARTNER", 38, "ID_KESTOVA_RELATIONSHIP", "a partner", dict(datapol="ST_PARTNER_ID")),
    ("ID_PUBLISHER", 39, "ID_KESTOVA_RELATIONSHIP", "a publisher",
     dict(datapol="ST_PUBLISHER_ID", retention="PUBLISHER_ID")),
    ("ID_CUSTOMER_SORVIN", 41, "ID_KESTOVA_RELATIONSHIP", "a customer of the hosted business-domain service",
     dict(retention=3)),
    ("ID_ADVERTISER", 43, "ID_KESTOVA_RELATIONSHIP", "an advertiser", dict(retention="ADVERTISER_ID")),
    ("ID_VELMOR_ANALYTICS", 44, "ID_KESTOVA_RELATIONSHIP", "a user of the web-analytics product",
     dict(datapol="ST_ANALYTICS_ID", retention=6)),
    ("ID_CUSTOMER_PAYMENTS", 46, "ID_KESTOVA_RELATIONSHIP", "a payments customer",
     dict(retention="PAYMENTS_CUSTOMER_ID")),
    ("ID_SPII", 50, "ID_USER", "a user through sensitive personal information",
     dict(datapol="ST_SPII_ID", warning=TOO_GENERIC)),
    ("ID_GOVERNMENT", 51, "ID_SPII", "a government identity number", dict(datapol="ST_GOVERNMENT_ID_NUMBER")),
    ("ID_NAME", 52, "ID_OTHER_PII", "a person's name", dict(datapol="ST_NAME")),
    ("ID_PHONE_NUMBER", 53, "ID_OTHER_PII", "a phone number",
     dict(datapol="ST_PHONE_NUMBER", retention="PHONE_NUMBER")),
    ("ID_MEDICAL_RECORD_NUMBER", 54, "ID_SPII", "a medical record", dict(datapol="ST_MEDICAL_RECORD_NUMBER")),
    ("ID_HEALTHCARE_INFO", 55, "ID_SPII", "healthcare information", dict(datapol="ST_HEALTHCARE_INFO")),
    ("ID_CARDHOLDER_DATA", 56, "ID_SPII", "cardholder data", dict(datapol="ST_CARDHOLDER_DATA", warning=TOO_GENERIC)),
    ("ID_CHD_PAN", 57, "ID_CARDHOLDER_DATA", "a primary account number of a card", dict(datapol="ST_CHD_PAN")),
    ("ID_CHD_INFO", 58, "ID_CARDHOLDER_DATA", "other cardholder information", dict(datapol="ST_CHD_INFO")),
    ("ID_PAYMENTS_INFO", 59, "ID_SPII", "payments information", dict(datapol="ST_PAYMENTS_INFO")),
    ("ID_EQUIPMENT", 60, "ID_GENERIC", "equipment", dict(warning=TOO_GENERIC)),
    ("ID_NETWORK_ENDPOINT", 61, "ID_EQUIPMENT", "a network endpoint",
     dict(datapol="ST_NETWORK_ENDPOINT", warning=TOO_GENERIC)),
    ("ID_IP_ADDRESS", 62, "ID_NETWORK_ENDPOINT", "an IP address", dict(datapol="ST_IP_ADDRESS", retention="IP_ADDRESS")),
    ("ID_HARDWARE", 63, "ID_EQUIPMENT", "a piece of hardware", dict(datapol="ST_HARDWARE_ID")),
    ("ID_ITEM", 64, "ID_GENERIC", "an object of the company's services", dict(datapol="ST_VELMOR_OBJECT_ID")),
    ("ID_CLOUD_PROJECT_NUMBER", 78, "ID_KESTOVA_RELATIONSHIP", "a cloud project by its internal number",
     dict(datapol="ST_CLOUD_PROJECT_NUMBER", retention="CLOUD_PROJECT_NUMBER")),
    ("ID_OTHER_PII", 79, "ID_USER", "a user through other personal information", dict(warning=TOO_GENERIC)),
    ("ID_SEARCH_EVENT", 80, "ID_GENERIC", "a search event", dict()),
    ("ID_PULMET", 86, "ID_KESTOVA", "a user of the fitness-tracker brand", dict(datapol="ST_PULMET_ID", retention=58)),
    ("ID_BUYSIDE_PUBLISHER_ID_WITH_ATC_ID", 90, "ID_PSEUDONYMOUS", "a buy-side publisher ID used for personalisation",
     dict(datapol="ST_PSEUDONYMOUS_ID", retention="BUYSIDE_PUBLISHER_ID_WITH_ATC_ID")),
    ("ID_SOFTWARE", 92, "ID_EQUIPMENT", "a piece of software", dict(datapol="ST_SOFTWARE_ID")),
    ("ID_DESKORA_ITEM", 93, "ID_ITEM", "an object of the productivity apps", dict(datapol="ST_DESKORA_OBJECT_ID")),
    ("ID_CLOUD_PRINCIPAL", 98, "ID_KESTOVA", "a cloud principal", dict(datapol="ST_CLOUD_PRINCIPAL_ID")),
    ("ID_DUSI", 99, "ID_KESTOVA", "a device user session identity", dict(datapol="ST_DUSI_ID")),
    ("ID_PAYMENT", 100, "ID_PAYMENTS_INFO", "a payment", dict(datapol="ST_PAYMENT_ID")),
    ("ID_PAYMENTS_INFERRED_REAL", 101, "ID_PAYMENTS_INFO", "a real identity inferred from payments",
     dict(datapol="ST_PAYMENTS_INFERRED_REAL_IDENTITY")),
    ("ID_ACCOUNT_CREDENTIAL", 102, "ID_PAYMENTS_INFO", "an account credential", dict(datapol="ST_ACCOUNT_CREDENTIAL")),
    ("ID_CRITICAL_PAYMENT_INFO", 103, "ID_PAYMENTS_INFO", "critical payment information",
     dict(datapol="ST_CRITICAL_PAYMENT_INFO")),
    ("ID_LIMITED_USE_PAYMENTS_INFO", 104, "ID_PAYMENTS_INFO", "payments information of limited use",
     dict(datapol="ST_LIMITED_USE_PAYMENTS_INFO")),
    ("ID_OSTREL_MBD_HFALD", 105, "ID_HEALTHCARE_INFO", "health data of a regulated kind",
     dict(datapol="ST_OSTREL_MBD_HFALD")),
    ("ID_CROSS_DEVICE_SESSION_ID", 106, "ID_SESSION", "a session across devices",
     dict(datapol="ST_CROSS_DEVICE_SESSION_ID")),
    ("ID_OSTAVI_APP", 107, "ID_SOFTWARE", "an app", dict(datapol="ST_OSTAVI_APP")),
    ("ID_ORG_UNIT_ID", 109, "ID_KESTOVA_RELATIONSHIP", "an organisational unit", dict(datapol="ST_ORG_UNIT_ID")),
    ("ID_DEVICE", 116, "ID_KESTOVA_RELATIONSHIP", "a mobile device by its resettable ID",
     dict(datapol="ST_DEVICE_ID", retention="DEVICE_ID")),
    ("ID_PUBLISHER_PROVIDED", 117, "ID_KESTOVA_RELATIONSHIP", "a user by an ID the publisher provides",
     dict(datapol="ST_PUBLISHER_PROVIDED_ID", retention="PUBLISHER_PROVIDED_ID")),
    ("ID_ADVERTISER_USER", 118, "ID_KESTOVA_RELATIONSHIP", "a user in an advertiser's domain",
     dict(datapol="ST_ADVERTISER_USER_ID", retention="ADVERTISER_USER_ID")),
    ("ID_SURROGATE_IP", 119, "ID_PSEUDONYMOUS", "a user by a surrogate of their IP address",
     dict(datapol="ST_SURROGATE_IP_ID", retention="SURROGATE_IP_ID")),
    ("ID_SURROGATE_PII", 120, "ID_PSEUDONYMOUS", "a user by a surrogate of their personal information",
     dict(datapol="ST_SURROGATE_PII_ID", retention="SURROGATE_PII_ID")),
    # The product and in-house kinds, in number order.
    ("ID_INTERNAL_IDENTITY_SYSTEM", 8, "ID_KESTOVA", "an account of an in-house identifier system",
     dict(datapol=1108, retention=64)),
    ("ID_SISTER_COMPANY_PARTICIPANT", 10, "ID_KESTOVA", "a participant of a sister company's study", dict(retention=38)),
    ("ID_QUENBY_USER_EXTERNAL", 11, "ID_KESTOVA", "a user of the video service, in its external form",
     dict(quenby="QUENBY_ST_USER_ID", retention=65)),
    ("ID_QUENBY_USER_SURROGATE", 12, "ID_KESTOVA", "a user of the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_USER_SURROGATE_ID", retention=66)),
    ("ID_QUENBY_VANITY_NAME_EXTERNAL", 13, "ID_KESTOVA", "a vanity name on the video service",
     dict(quenby="QUENBY_ST_VANITY_NAME")),
    ("ID_QUENBY_CHANNEL_EXTERNAL", 14, "ID_KESTOVA", "a channel of the video service, in its external form",
     dict(quenby="QUENBY_ST_CHANNEL_ID", retention=67)),
    ("ID_QUENBY_CHANNEL_SURROGATE", 15, "ID_KESTOVA", "a channel of the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_CHANNEL_SURROGATE_ID", retention=68)),
    ("ID_QUENBY_POST_EXTERNAL", 16, "ID_KESTOVA", "a post on the video service, in its external form",
     dict(quenby="QUENBY_ST_POST_ID", retention=69)),
    ("ID_QUENBY_POST_SURROGATE", 17, "ID_KESTOVA", "a post on the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_POST_SURROGATE_ID", retention=70)),
    ("ID_SISTER_COMPANY_STUDY", 20, "ID_SESSION", "a sister company's study", dict(retention=37)),
    ("ID_SISTER_COMPANY_LOG", 21, "ID_SESSION", "an audit-log entry of a sister company's study", dict(retention=43)),
    ("ID_QUENBY_BROWSE_EXTERNAL", 22, "ID_SESSION", "a browse page of the video service",
     dict(quenby="QUENBY_ST_BROWSE_ID", retention=71)),
    ("ID_QUENBY_SHORT_OFFER_EXTERNAL", 23, "ID_SESSION", "a short offer of the video service, in its external form",
     dict(quenby="QUENBY_ST_SHORT_OFFER_ID", retention=72)),
    ("ID_QUENBY_SHORT_OFFER_SURROGATE", 24, "ID_SESSION",
     "a short offer of the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_SHORT_OFFER_SURROGATE_ID", retention=73)),
    ("ID_TRACKING_COOKIE_SYSTEM", 28, "ID_PSEUDONYMOUS", "a user by an in-house tracking-cookie system",
     dict(datapol=2500, retention=14)),
    ("ID_AD_NETWORK_COOKIE", 29, "ID_PSEUDONYMOUS", "a user by the ad network's cookie",
     dict(datapol=1003, retention=17)),
    ("ID_AD_NETWORK_COOKIE_MOBILE", 30, "ID_AD_NETWORK_COOKIE", "a user by the ad network's mobile identifier",
     dict(retention=24)),
    ("ID_MOBILE_ADS", 31, "ID_PSEUDONYMOUS", "a user by a mobile-ads identifier", dict(datapol=1005)),
    ("ID_NETWORK_OBSERVATION_LEGACY", 33, "ID_PSEUDONYMOUS", "a user by the earlier network-observation identifier",
     dict(datapol=1007, warning=PHASED_OUT)),
    ("ID_NETWORK_OBSERVATION", 34, "ID_PSEUDONYMOUS", "a user by a network-observation identifier", dict(datapol=1008)),
    ("ID_CONSUMER_SERVICE", 42, "ID_KESTOVA_RELATIONSHIP", "a user of a further consumer service", dict(retention=4)),
    ("ID_HOME_DEVICES_USER", 47, "ID_KESTOVA_RELATIONSHIP", "a user of the home-device products", dict(retention=33)),
    ("ID_SISTER_COMPANY_CUSTOMER", 48, "ID_KESTOVA_RELATIONSHIP", "a customer of a sister company", dict(retention=41)),
    ("ID_SISTER_COMPANY_AGREEMENT", 49, "ID_KESTOVA_RELATIONSHIP", "an agreement of a sister company", dict(retention=42)),
    ("ID_QUENBY_VIDEO_EXTERNAL", 65, "ID_ITEM", "a video of the video service, in its external form",
     dict(quenby="QUENBY_ST_VIDEO_ID", retention=74)),
    ("ID_QUENBY_VIDEO_SURROGATE", 66, "ID_ITEM", "a video of the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_VIDEO_SURROGATE_ID", retention=75)),
    ("ID_QUENBY_PLAYLIST_EXTERNAL", 67, "ID_ITEM", "a playlist of the video service, in its external form",
     dict(quenby="QUENBY_ST_PLAYLIST_ID", retention=76)),
    ("ID_QUENBY_PLAYLIST_SURROGATE", 68, "ID_ITEM", "a playlist of the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_PLAYLIST_SURROGATE_ID", retention=77)),
    ("ID_QUENBY_VIDEO_DOCUMENT_EXTERNAL", 69, "ID_ITEM", "a video document of the video service",
     dict(quenby="QUENBY_ST_VIDEO_DOCUMENT_ID", retention=78)),
    ("ID_QUENBY_RAW_VIDEO_EXTERNAL", 70, "ID_ITEM", "a raw video of the video service",
     dict(quenby="QUENBY_ST_RAW_VIDEO_ID", retention=79)),
    ("ID_GLIMMET_PHOTO", 71, "ID_ITEM", "a photo of the photo service", dict(glimmet="ST_PHOTO_ID")),
    ("ID_GLIMMET_ALBUM", 72, "ID_ITEM", "an album of the photo service", dict(glimmet="ST_ALBUM_ID")),
    ("ID_GLIMMET_EVENT", 73, "ID_ITEM", "an event of the photo service", dict(glimmet="ST_EVENT_ID")),
    ("ID_GLIMMET_MEDIA_KEY", 74, "ID_ITEM", "a media key of the photo service", dict(glimmet="ST_MEDIA_KEY")),
    ("ID_GLIMMET_VIDEO", 75, "ID_ITEM", "a video of the photo service", dict(glimmet="ST_VIDEO_ID")),
    ("ID_GLIMMET_STREAM", 76, "ID_ITEM", "a stream of the photo service", dict(glimmet="ST_STREAM_ID")),
    ("ID_APP_STORE_DEVICE", 77, "ID_ITEM", "a device as the mobile operating system's app store knows it",
     dict(datapol=1107, retention=22)),
    ("ID_VELMOR_ANALYTICS_CLIENT", 83, "ID_PSEUDONYMOUS", "a site's client of the web-analytics product",
     dict(retention=56)),
    ("ID_QUENBY_CLAIM_EXTERNAL", 84, "ID_ITEM", "a claim on the video service, in its external form",
     dict(quenby="QUENBY_ST_CLAIM_ID")),
    ("ID_QUENBY_CLAIM_SURROGATE", 85, "ID_ITEM", "a claim on the video service, in its internal surrogate form",
     dict(quenby="QUENBY_ST_CLAIM_SURROGATE_ID")),
    ("ID_PAYMENT_APP_ACTOR", 87, "ID_KESTOVA_RELATIONSHIP", "an actor of the payment app", dict(retention=83)),
    ("ID_HOME_DEVICES_HOME", 88, "ID_KESTOVA_RELATIONSHIP", "a home of the home-device products", dict(retention=34)),
    ("ID_GLIMMET_CLUSTER", 91, "ID_ITEM", "a cluster of the photo service", dict(glimmet="ST_CLUSTER_ID")),
    ("ID_IMAGE_SERVING_URL", 94, "ID_ITEM", "an image by its serving URL", dict(datapol=1115)),
    ("ID_BLOB_STORAGE", 95, "ID_ITEM", "an object of the blob storage", dict(datapol=1117)),
    ("ID_ADS_IDENTITY_CLUSTER", 111, "ID_PSEUDONYMOUS", "a cluster of linked user or device identifiers in ads",
     dict(datapol=1014, retention=87)),
    ("ID_ADS_DATA_LAKE", 113, "ID_PSEUDONYMOUS", "a use of the in-house advertising data lake",
     dict(datapol=1011, retention=89)),
    ("ID_ADVERTISER_PRODUCT_CUSTOMER", 114, "ID_KESTOVA_RELATIONSHIP", "a customer account of the advertiser product",
     dict(datapol=1122, retention=90)),
    ("ID_ADVERTISER_PRODUCT_USER", 115, "ID_KESTOVA_RELATIONSHIP", "a user of the advertiser product",
     dict(datapol=1123, retention=91)),
    ("ID_PAYMENT_APP_ALDUNE", 121, "ID_ALDUNE", "the account of a payment app user", dict(retention=97)),
    ("ID_QUENBY_ARTIST_EXTERNAL", 122, "ID_KESTOVA", "an artist on the video service", dict(quenby="QUENBY_ST_ARTIST_ID")),
]

ROOTS = {"ID_UNKNOWN", "ID_NONE", "ID_OTHER", "ID_GENERIC"}
NO_CLOUD_LABEL = {"ID_UNKNOWN", "ID_OTHER"}
PKG = "privacy.data_governance.attributes.classification"


def names_by_number(path, pattern):
  out = {}
  for m in re.finditer(pattern, open(path).read(), re.M):
    out.setdefault(int(m.group(2)), m.group(1))
  return out


def label(name):
  words = name[3:].split("_")
  return " ".join(w.capitalize() if not w.isdigit() else w for w in words)


def main():
  root, out_path = sys.argv[1], sys.argv[2]
  semantic = names_by_number(f"{root}/storage/datapol/annotations/proto/semantic_annotations.proto",
                             r"^\s+(ST_[A-Z0-9_]+) = (\d+)\b")
  retention = names_by_number(f"{root}/privacy/data_governance/attributes/proto/identifier.proto",
                              r"^\s+([A-Z][A-Z0-9_]+) = (\d+)\b")
  names = {r[0] for r in ROWS}
  assert len(ROWS) == 119 and len(names) == 119 and len({r[1] for r in ROWS}) == 119
  used_retention = set()
  lines = []
  for name, number, parent, what, opts in ROWS:
    assert (parent is None) == (name in ROOTS) and (parent is None or parent in names), name
    o = []
    if name == "ID_NETWORK_OBSERVATION_LEGACY":
      o.append("deprecated = true")
    o.append(f'(label) = "{label(name)}"')
    o.append(f'(description) = "Data keyed by {what}."')
    if parent:
      o.append(f'(parent) = "{parent}"')
    if name not in NO_CLOUD_LABEL:
      o.append(f'(cloud_label) = "{name[3:].lower()}"')
    d = opts.get("datapol")
    if d is not None:
      d = semantic[d] if isinstance(d, int) else d
      assert d in semantic.values(), d
      o.append(f'(datapol_equivalent) = "{d}"')
    r = opts.get("retention")
    if r is not None:
      r = retention[r] if isinstance(r, int) else r
      assert r in retention.values() and r not in used_retention, r
      used_retention.add(r)
      o.append(f'(retention_equivalent) = "{r}"')
    for key in ("quenby", "glimmet", "warning"):
      if key in opts:
        o.append(f'({key}{"_equivalent" if key != "warning" else ""}) = "{opts[key]}"')
    if name == "ID_NETWORK_OBSERVATION_LEGACY":
      o += ["(disabled) = true", "(deprecated_as_an_error) = true",
            f'(deprecated_message) = "{name} is being phased out: choose ID_NETWORK_OBSERVATION instead."']
    lines.append(f"  {name} = {number} [\n    " + ",\n    ".join(o) + "\n  ];")
  text = f'''// Generated by gen_identifiers.py from its table; edit the table and run it.
// The kinds of identifier a data set may hold, each tied by value options to
// its counterparts in the data-policy semantic types, the retention
// identifiers and the video and photo services' own vocabularies.
syntax = "proto3";

package {PKG};

import "velmor/api/inclusion.proto";
import "logs/proto/logs_annotations/logs_annotations.proto";
import "google/protobuf/descriptor.proto";
import "privacy/data_governance/attributes/proto/classification.proto";

option (logs_proto.file_not_used_for_logging_except_enums) = true;
option optimize_for = CODE_SIZE;

extend google.protobuf.EnumValueOptions {{
  // Tells annotators not to choose the value, and why.
  string warning = 140599355;
  // The name of the matching datapol.SemanticType value.
  string datapol_equivalent = 140605468;
  // The name of the matching privacy.pfacts.kb.retention.Identifier value.
  string retention_equivalent = 140826283;
  // The name of the matching kind in the video service's vocabulary.
  string quenby_equivalent = 140721134;
  // The name of the matching kind in the photo service's vocabulary.
  string glimmet_equivalent = 140600857;
  // The value's name without "ID_", in lower case.
  string cloud_label = 176855935;
}}

enum Identifiers {{
  option (enum_description) = "The kind of identifier by which the data in a data set is keyed: a person or party, a session, a pseudonym, a piece of equipment or an object.";

  reserved 26, 40;

{chr(10).join(lines)}
}}
'''
  open(out_path, "w").write(text)


if __name__ == "__main__":
  main()
