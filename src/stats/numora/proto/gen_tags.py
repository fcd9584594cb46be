#!/usr/bin/env python3
"""Generates the stats tag vocabulary from tags_metadata.textproto.

  gen_tags.py key-id-proto DATA OUT   writes key_id.proto (the KeyId enumeration)
  gen_tags.py metadata-cc DATA OUT    writes a C++ source holding the gzip stream of
                                      the TagMetadataCollection in wire form

The data file holds one item per line (see its header): `key_id { ... }` lines
declare the KeyId values, `tag_metadata { ... }` lines are the collection's rows
in text form. The wire form is written here directly; the component's tests
decode it with the generated schema and check it.
"""

import gzip
import re
import sys

LINE = re.compile(r'^(\w+) \{ (.*) \}$')
FIELD = re.compile(r'\s*(\w+): ("(?:[^"\\]|\\.)*"|\[[^\]]*\]|[\w.-]+)')

ALLOW_VIA = {"PROPAGATION_BOUNDARY_UNSPECIFIED": 0, "STORAGE": 1, "QUEUE": 2, "RPC": 3}
# TagMetadata fields by name: (number, kind). Rows are written in number order,
# as the protobuf library writes them.
TAG_METADATA = {
    "key": (1, "string"), "contains_pii": (3, "bool"), "owner": (4, "string"),
    "description": (5, "string"), "critical": (6, "bool"), "is_layer_local": (7, "bool"),
    "allow_propagation_via": (8, "packed_allow_via"), "exclude_from_stats": (9, "bool"),
    "propagate_to_d": (10, "bool"), "track_tag_loss": (11, "bool"), "key_id": (13, "key_id"),
    "allow_long_value": (14, "bool"), "is_legacy": (15, "bool"),
    "links_to_shared_design_docs": (16, "strings"),
}
REQUIRED_IN_ROW = ("key", "key_id", "contains_pii")


class DataError(Exception):
  pass


def parse_fields(body, where):
  fields = []
  pos = 0
  while pos < len(body):
    m = FIELD.match(body, pos)
    if not m:
      raise DataError(f"{where}: cannot read {body[pos:]!r}")
    fields.append((m.group(1), m.group(2)))
    pos = m.end()
  return fields


def unquote(text, where):
  if not (text.startswith('"') and text.endswith('"')):
    raise DataError(f"{where}: expected a quoted text, got {text}")
  return text[1:-1].encode("utf-8").decode("unicode_escape").encode("latin-1")


def parse_bool(text, where):
  if text not in ("true", "false"):
    raise DataError(f"{where}: expected true or false, got {text}")
  return text == "true"


def read_data(path):
  """Answers the KeyId values [(name, number, deprecated)] and the rows."""
  key_ids, rows = [], []
  with open(path, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
      line = line.strip()
      if not line or line.startswith("#"):
        continue
      where = f"{path}:{number}"
      m = LINE.match(line)
      if not m:
        raise DataError(f"{where}: not an item line")
      fields = parse_fields(m.group(2), where)
      if m.group(1) == "key_id":
        item = dict(fields)
        if set(item) - {"name", "number", "deprecated"} or len(item) != len(fields):
          raise DataError(f"{where}: unexpected key_id fields")
        key_ids.append((unquote(item["name"], where).decode(), int(item["number"]),
                        parse_bool(item.get("deprecated", "false"), where)))
      elif m.group(1) == "tag_metadata":
        rows.append((where, fields))
      else:
        raise DataError(f"{where}: unknown item {m.group(1)}")
  return key_ids, rows


def check_key_ids(key_ids):
  numbers = sorted(n for _, n, _ in key_ids)
  if numbers != list(range(len(key_ids))):
    raise DataError("KeyId values must be numbered from 0 without gaps or repeats")
  names = [name for name, _, _ in key_ids]
  if len(set(names)) != len(names):
    raise DataError("KeyId names must be unique")
  if ("UNKNOWN_KEY_ID", 0, False) not in key_ids:
    raise DataError("KeyId 0 must be UNKNOWN_KEY_ID")
  for name in names:
    if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
      raise DataError(f"KeyId name {name} is not an enumerator name")


def varint(value):
  out = bytearray()
  while True:
    byte = value & 0x7F
    value >>= 7
    if value:
      out.append(byte | 0x80)
    else:
      out.append(byte)
      return bytes(out)


def tag(number, wire_type):
  return varint(number << 3 | wire_type)


def length_delimited(number, payload):
  return tag(number, 2) + varint(len(payload)) + payload


def encode_row(where, fields, key_id_numbers):
  values = {}
  for name, text in fields:
    if name not in TAG_METADATA:
      raise DataError(f"{where}: TagMetadata has no field {name}")
    number, kind = TAG_METADATA[name]
    if kind == "string":
      value = unquote(text, where)
    elif kind == "strings":
      value = values.get(name, []) + [unquote(text, where)]
    elif kind == "bool":
      value = parse_bool(text, where)
    elif kind == "key_id":
      if text not in key_id_numbers:
        raise DataError(f"{where}: undeclared key ID {text}")
      value = key_id_numbers[text]
    else:
      items = [v.strip() for v in text.strip("[]").split(",") if v.strip()]
      if any(v not in ALLOW_VIA for v in items):
        raise DataError(f"{where}: unknown AllowVia in {text}")
      value = [ALLOW_VIA[v] for v in items]
    if name in values and kind != "strings":
      raise DataError(f"{where}: {name} given twice")
    values[name] = value
  for name in REQUIRED_IN_ROW:
    if name not in values:
      raise DataError(f"{where}: every row sets {name}")
  out = bytearray()
  for name in sorted(values, key=lambda n: TAG_METADATA[n][0]):
    number, kind = TAG_METADATA[name]
    value = values[name]
    if kind == "string":
      out += length_delimited(number, value)
    elif kind == "strings":
      for text in value:
        out += length_delimited(number, text)
    elif kind in ("bool", "key_id"):
      out += tag(number, 0) + varint(int(value))
    elif value:
      out += length_delimited(number, b"".join(varint(v) for v in value))
  return values["key_id"], bytes(out)


def encode_collection(key_ids, rows):
  key_id_numbers = {name: number for name, number, _ in key_ids}
  seen = set()
  out = bytearray()
  for where, fields in rows:
    key_id, row = encode_row(where, fields, key_id_numbers)
    if key_id in seen:
      raise DataError(f"{where}: key ID {key_id} has a row already")
    seen.add(key_id)
    out += length_delimited(1, row)
  return bytes(out)


def key_id_proto(key_ids):
  lines = [
      "// Generated by gen_tags.py from tags_metadata.textproto: edit that file.",
      "// The tag key IDs of the stats library, UNKNOWN_KEY_ID first and the others",
      "// in byte order of their names.",
      'syntax = "proto2";',
      "",
      "package stats_numora.key_id_internal;",
      "",
      "option optimize_for = CODE_SIZE;",
      "",
      "enum KeyId {",
  ]
  ordered = sorted(key_ids, key=lambda k: (k[0] != "UNKNOWN_KEY_ID", k[0].encode()))
  for name, number, deprecated in ordered:
    lines.append(f"  {name} = {number}{' [deprecated = true]' if deprecated else ''};")
  lines.append("}")
  return "\n".join(lines) + "\n"


def metadata_cc(collection):
  # mtime 0 keeps the output the same from one build to the next.
  compressed = gzip.compress(collection, compresslevel=9, mtime=0)
  body = []
  for at in range(0, len(compressed), 20):
    body.append("    " + "".join(f"0x{b:02x}," for b in compressed[at:at + 20]))
  return "\n".join([
      "// Generated by gen_tags.py from tags_metadata.textproto: edit that file.",
      f"// The built-in TagMetadataCollection: {len(collection)} bytes in wire form, gzip-compressed.",
      '#include "stats/numora/builtindata/compressed_tags.h"',
      "",
      "namespace builtindata::internal {",
      "",
      "const unsigned char kCompressedTagsProto[] = {",
      *body,
      "};",
      "const size_t kCompressedTagsProtoSize = sizeof(kCompressedTagsProto);",
      "",
      "}  // namespace builtindata::internal",
      "",
  ])


def main(argv):
  if len(argv) != 4 or argv[1] not in ("key-id-proto", "metadata-cc"):
    sys.exit(__doc__)
  try:
    key_ids, rows = read_data(argv[2])
    check_key_ids(key_ids)
    if argv[1] == "key-id-proto":
      text = key_id_proto(key_ids)
    else:
      text = metadata_cc(encode_collection(key_ids, rows))
  except (DataError, KeyError, ValueError) as err:
    sys.exit(f"gen_tags.py: {err}")
  with open(argv[3], "w", encoding="utf-8") as out:
    out.write(text)


if __name__ == "__main__":
  main(sys.argv)
