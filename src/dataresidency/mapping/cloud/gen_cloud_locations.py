#!/usr/bin/env python3
"""Writes cloud_locations_enum.proto from the table below.

  gen_cloud_locations.py OUT

The checked-in .proto is the source the build compiles; this script is run by
hand after the table changes. Each location is listed with its kind, and each
kind has a form of name the others cannot take:

  region        AREA_DIRECTIONn         EUROPE_WEST1
  group         one word, 3+ letters    GLOBAL
  jurisdiction  two letters             EU
  site          PROD_CC_XXX_1           PROD_DE_BER_1
  product       PREFIX_GROUP            BRIVEL_EU

The enum is top-level, so its values are C++ enumerators of a namespace; a
macro of a system header replaces such a name whatever its namespace, and
<sys/reg.h> defines CS, DS, ES, FS, GS and SS, so none of those is a name here.
Three names keep the numbers other code relies on (PINNED).
"""

import re
import sys

REGIONS = {
    "AFRICA": ["NORTH1", "SOUTH1", "SOUTH2", "WEST1", "EAST1", "CENTRAL1"],
    "ASIA": ["EAST1", "EAST2", "EAST3", "NORTH1", "NORTH2", "SOUTH1", "SOUTH2", "SOUTH3", "WEST1", "CENTRAL1",
             "CENTRAL2"],
    "AUSTRALIA": ["EAST1", "SOUTH1", "WEST1", "CENTRAL1"],
    "EUROPE": ["NORTH1", "NORTH2", "NORTH3", "SOUTH1", "SOUTH2", "SOUTH3", "EAST1", "EAST2", "EAST3", "WEST1",
               "WEST2", "WEST3", "WEST4", "CENTRAL1", "CENTRAL2"],
    "ME": ["NORTH1", "SOUTH1", "WEST1", "CENTRAL1"],
    "NORTHAMERICA": ["NORTH1", "EAST1", "WEST1", "CENTRAL1"],
    "SOUTHAMERICA": ["NORTH1", "SOUTH1", "EAST1", "WEST1"],
    "US": ["NORTH1", "NORTH2", "SOUTH1", "SOUTH2", "EAST1", "EAST2", "EAST3", "WEST1", "WEST2", "WEST3",
           "CENTRAL1", "CENTRAL2", "CENTRAL3", "CENTRAL4", "CENTRAL5"],
}

GROUPS = [
    "GLOBAL", "AMERICAS", "ASIA", "EUROPE", "AFRICA", "OCEANIA", "MIDEAST", "NORDIC", "ALPINE", "BALTIC",
    "IBERIA", "BENELUX", "GULF", "LEVANT", "CARIBBEAN", "ANDES", "PACIFIC", "ATLANTIC", "CANADA", "JAPAN",
    "KOREA", "BRAZIL", "MEXICO", "GERMANY", "FRANCE", "ITALY", "SPAIN", "POLAND", "SWEDEN", "SWITZERLAND",
    "AUSTRALIA", "SINGAPORE", "INDONESIA", "TAIWAN", "ISRAEL", "QATAR", "CHILE", "INDIA",
]

# Two-letter country codes (not CS, DS, ES, FS, GS or SS), then the union.
# India is the group INDIA only: "IN" is no location name, so a job that names
# its location "IN" gets the translator's error instead of a jurisdiction.
JURISDICTIONS = [
    "US", "CA", "MX", "BR", "CL", "AR", "CO", "GB", "IE", "FR", "DE", "IT", "NL", "BE", "CH", "AT", "PL",
    "SE", "NO", "FI", "DK", "JP", "KR", "NZ", "SG", "AU", "ID", "IL", "EU",
]

# Sites: country code -> places; a site's code is the place's first three letters.
SITES = {
    "US": ["atlanta", "boston", "chicago", "dallas", "denver", "houston", "miami", "omaha", "phoenix",
           "portland", "seattle", "tulsa", "reno"],
    "CA": ["toronto", "montreal", "vancouver", "calgary", "ottawa", "halifax"],
    "MX": ["monterrey", "queretaro", "guadalajara", "puebla"],
    "BR": ["sao", "rio", "belo", "curitiba", "fortaleza", "recife"],
    "CL": ["santiago", "valparaiso", "concepcion"],
    "AR": ["buenos", "cordoba", "rosario"],
    "CO": ["bogota", "medellin", "cali"],
    "GB": ["london", "manchester", "leeds", "glasgow", "bristol", "cardiff"],
    "IE": ["dublin", "cork", "galway"],
    "FR": ["paris", "lyon", "marseille", "toulouse", "nantes", "lille"],
    "DE": ["berlin", "frankfurt", "munich", "hamburg", "cologne", "stuttgart", "dresden", "leipzig"],
    "IT": ["milan", "rome", "turin", "naples", "bologna"],
    "NL": ["amsterdam", "rotterdam", "utrecht", "eindhoven"],
    "BE": ["brussels", "antwerp", "ghent"],
    "CH": ["zurich", "geneva", "basel", "lausanne"],
    "AT": ["vienna", "graz", "linz"],
    "PL": ["warsaw", "krakow", "gdansk", "poznan"],
    "SE": ["stockholm", "gothenburg", "malmo"],
    "NO": ["oslo", "bergen", "trondheim"],
    "FI": ["helsinki", "espoo", "tampere"],
    "DK": ["copenhagen", "aarhus", "odense"],
    "JP": ["tokyo", "osaka", "nagoya", "sapporo", "fukuoka", "kobe", "kyoto", "sendai"],
    "KR": ["seoul", "busan", "incheon", "daegu"],
    "IN": ["mumbai", "delhi", "chennai", "bangalore", "hyderabad", "pune", "kolkata", "jaipur"],
    "SG": ["jurong", "changi"],
    "AU": ["sydney", "melbourne", "brisbane", "perth", "adelaide", "hobart"],
    "ID": ["jakarta", "surabaya", "bandung"],
    "IL": ["telaviv", "haifa", "jerusalem"],
}

# Product-specific location groups: 17 prefixes of our own, four groups each.
PRODUCT_PREFIXES = [
    "BRIVEL", "CALDOR", "DARNIX", "ELVARO", "FENTIK", "GORVAL", "HESKAR", "ILMORA", "JORVIN", "KALTEX",
    "LUMERA", "MORVIK", "NESTRA", "OVALDI", "PRENTA", "QUORVA", "RUVELT",
]
PRODUCT_GROUPS = ["US", "EU", "ASIA", "GLOBAL", "AMERICAS", "INDIA", "JAPAN", "CANADA"]

PINNED = {"ASIA_SOUTH1": 7, "INDIA": 36, "US_CENTRAL1": 132}

FORMS = {
    "region": re.compile(r"^[A-Z]+_(NORTH|SOUTH|EAST|WEST|CENTRAL)[0-9]+$"),
    "group": re.compile(r"^[A-Z]{3,}$"),
    "jurisdiction": re.compile(r"^[A-Z]{2}$"),
    "site": re.compile(r"^PROD_[A-Z]{2}_[A-Z]{3}_1$"),
    "product": re.compile(r"^[A-Z]+(_[A-Z]+)+$"),
}
COUNTS = {"region": 63, "group": 38, "jurisdiction": 29, "site": 130, "product": 68}
MACRO_NAMES = {"CS", "DS", "ES", "FS", "GS", "SS"}
DOC_LINK = "https://docs.prendix.example/data-residency/locations"


def table():
  rows = []
  for area, directions in REGIONS.items():
    rows += [(f"{area}_{d}", "region") for d in directions]
  rows += [(g, "group") for g in GROUPS]
  rows += [(j, "jurisdiction") for j in JURISDICTIONS]
  for country, places in SITES.items():
    rows += [(f"PROD_{country}_{p[:3].upper()}_1", "site") for p in places]
  for i, prefix in enumerate(PRODUCT_PREFIXES):
    rows += [(f"{prefix}_{PRODUCT_GROUPS[(i + k) % len(PRODUCT_GROUPS)]}", "product") for k in range(4)]
  return rows


def ordered(rows):
  pinned = {name: kind for name, kind in rows if name in PINNED}
  rest = [row for row in rows if row[0] not in PINNED]
  for name, number in sorted(PINNED.items(), key=lambda item: item[1]):
    rest.insert(number - 1, (name, pinned[name]))
  return rest


def check(rows):
  names = [name for name, _ in rows]
  if len(set(names)) != len(names):
    raise SystemExit("duplicate names")
  counts = {kind: 0 for kind in COUNTS}
  for name, kind in rows:
    forms = [k for k, form in FORMS.items() if form.match(name)]
    if forms != [kind] or name in MACRO_NAMES:
      raise SystemExit(f"{name}: kind {kind}, forms {forms}")
    counts[kind] += 1
  if counts != COUNTS:
    raise SystemExit(f"counts {counts}")
  for name, number in PINNED.items():
    if names.index(name) + 1 != number:
      raise SystemExit(f"{name} is not {number}")


def main():
  rows = ordered(table())
  check(rows)
  out = [
      "// Generated by gen_cloud_locations.py from its table; edit the table and run it.",
      "// The cloud platform's data-residency locations: regions, location groups,",
      "// jurisdictions, sites and product-specific location groups, numbered in",
      "// declaration order.",
      'syntax = "proto3";',
      "",
      "package data_residency.mapping.cloud;",
      "",
      'import "privacy/data_governance/attributes/proto/classification.proto";',
      "",
      "option optimize_for = CODE_SIZE;",
      "",
      "enum CloudDataResidencyLocation {",
      "  CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED = 0;",
  ]
  for number, (name, _) in enumerate(rows, start=1):
    out += [
        f"  {name} = {number} [",
        f'    (privacy.data_governance.attributes.classification.label) = "Cloud {name} Data Residency Handling location",',
        f'    (privacy.data_governance.attributes.classification.description) = "The Cloud {name} Data Residency Handling location; see {DOC_LINK}."',
        "  ];",
    ]
  out.append("}")
  with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")


if __name__ == "__main__":
  main()
