#!/usr/bin/env python3
"""Writes the one-number extension ranges of our schemas, with their declarations.

  gen_ranges.py TABLE ROOT           rewrites each block the table names in the
                                     schema files under ROOT
  gen_ranges.py --check TABLE ROOT   writes nothing; fails when a schema file
                                     differs from what the table gives

The table (ranges.txt) holds one block per extendable message:

  schema <path of the schema file under ROOT>
  message <name of the message, as in the file's marker lines>
  runs <n or n-m> ...              the declared numbers, each its own range
  reserved <n or n-m> ...          the reserved numbers of the message
  areas <word> ...                 optional: the values {area} takes in turn
  products <count>                 optional: how many products {product} names per area
  rule <key>=<template> ...        the declaration of every number not fixed below
  declare <n> <key>=<value> ...    a declaration the schema fixes
  end

Keys are the fields of the range option `metadata`: name, type, full_name and
is_repeated. A template may use {n} (the number), {area} and {product}: the
i-th declared number (from 0, in number order) lies in area i mod A and in
product (i div A) mod P of that area, named "<area>_product<k>".

In the schema file the block is the text between the lines
  // BEGIN GENERATED RANGES <message>
  // END GENERATED RANGES <message>
which the generator replaces, indented as the BEGIN line.

The table is refused, naming the number, when two runs overlap, when a run
holds a reserved number, or when a fixed declaration lies outside the runs.
"""

import os
import re
import sys

KEYS = ("name", "type", "full_name", "is_repeated")


class TableError(Exception):
  pass


def parse_numbers(words, where):
  spans = []
  for word in words:
    m = re.fullmatch(r"(\d+)(?:-(\d+))?", word.rstrip(","))
    if not m:
      raise TableError(f"{where}: {word!r} is not a number or a run n-m")
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else first
    if last < first:
      raise TableError(f"{where}: run {word} ends before it starts")
    spans.append((first, last))
  return spans


def parse_pairs(words, where):
  pairs = {}
  for word in words:
    key, sep, value = word.partition("=")
    if not sep or key not in KEYS:
      raise TableError(f"{where}: {word!r} is not one of {', '.join(KEYS)} with a value")
    if key == "is_repeated" and value not in ("true", "false"):
      raise TableError(f"{where}: is_repeated is true or false, not {value!r}")
    pairs[key] = value
  return pairs


class Block:
  def __init__(self, where):
    self.where = where
    self.schema = None
    self.message = None
    self.runs = []
    self.reserved = []
    self.areas = []
    self.products = 1
    self.rule = None
    self.fixed = {}


def parse_table(text):
  blocks = []
  block = None
  for lineno, raw in enumerate(text.splitlines(), 1):
    line = raw.split("#", 1)[0].strip()
    if not line:
      continue
    where = f"line {lineno}"
    word, *rest = line.split()
    if word == "schema":
      if block is not None:
        raise TableError(f"{where}: schema inside the block of {block.where}")
      block = Block(where)
      block.schema = rest[0] if rest else None
      continue
    if block is None:
      raise TableError(f"{where}: {word!r} outside a block")
    if word == "message":
      block.message = rest[0]
    elif word == "runs":
      block.runs += parse_numbers(rest, where)
    elif word == "reserved":
      block.reserved += parse_numbers(rest, where)
    elif word == "areas":
      block.areas += rest
    elif word == "products":
      block.products = int(rest[0])
    elif word == "rule":
      block.rule = parse_pairs(rest, where)
    elif word == "declare":
      number = int(rest[0])
      if number in block.fixed:
        raise TableError(f"{where}: number {number} is declared twice")
      block.fixed[number] = parse_pairs(rest[1:], where)
    elif word == "end":
      blocks.append(block)
      block = None
    else:
      raise TableError(f"{where}: unknown word {word!r}")
  if block is not None:
    raise TableError(f"{block.where}: block without end")
  return blocks


def declarations(block):
  """The declared numbers of the block in order, each with its declaration."""
  if not block.schema or not block.message:
    raise TableError(f"{block.where}: a block needs its schema and message")
  owner = {}
  for first, last in sorted(block.runs):
    for n in range(first, last + 1):
      if n in owner:
        raise TableError(f"{block.message}: number {n} lies in two runs ({owner[n]} and {first}-{last})")
      owner[n] = f"{first}-{last}"
  for first, last in block.reserved:
    for n in range(first, last + 1):
      if n in owner:
        raise TableError(f"{block.message}: number {n} is reserved and lies in run {owner[n]}")
  for n in sorted(block.fixed):
    if n not in owner:
      raise TableError(f"{block.message}: declaration of number {n} lies outside the runs")
  out = []
  areas = block.areas or [""]
  for i, n in enumerate(sorted(owner)):
    if n in block.fixed:
      out.append((n, block.fixed[n]))
      continue
    if block.rule is None:
      raise TableError(f"{block.message}: number {n} has no declaration and the block no rule")
    area = areas[i % len(areas)]
    product = f"{area}_product{(i // len(areas)) % block.products}"
    out.append((n, {k: v.format(n=n, area=area, product=product) for k, v in block.rule.items()}))
  return out


def merge_spans(spans):
  numbers = sorted({n for first, last in spans for n in range(first, last + 1)})
  merged = []
  for n in numbers:
    if merged and merged[-1][1] == n - 1:
      merged[-1][1] = n
    else:
      merged.append([n, n])
  return merged


def render(block, indent):
  lines = []
  if block.reserved:
    parts = [str(a) if a == b else f"{a} to {b}" for a, b in merge_spans(block.reserved)]
    lines.append(f"{indent}reserved {', '.join(parts)};")
  for n, decl in declarations(block):
    fields = []
    for key in KEYS:
      if key not in decl:
        continue
      value = decl[key] if key == "is_repeated" else f'"{decl[key]}"'
      fields.append(f"{key}: {value}")
    lines.append(f"{indent}extensions {n} [(proto2.mirror.ExtensionRange.metadata) = {{{' '.join(fields)}}}];")
  return lines


def rewrite(text, block):
  begin = re.compile(rf"^(\s*)// BEGIN GENERATED RANGES {re.escape(block.message)}$")
  end = f"// END GENERATED RANGES {block.message}"
  lines = text.split("\n")
  for i, line in enumerate(lines):
    m = begin.match(line)
    if not m:
      continue
    for j in range(i + 1, len(lines)):
      if lines[j].strip() == end:
        return "\n".join(lines[:i + 1] + render(block, m.group(1)) + lines[j:])
    raise TableError(f"{block.schema}: no end marker for {block.message}")
  raise TableError(f"{block.schema}: no begin marker for {block.message}")


def generate(table_text, root):
  """Maps each schema path of the table to its regenerated text."""
  out = {}
  for block in parse_table(table_text):
    path = os.path.join(root, block.schema)
    if path not in out:
      with open(path, encoding="utf-8") as f:
        out[path] = f.read()
    out[path] = rewrite(out[path], block)
  return out


def main(argv):
  check = "--check" in argv
  args = [a for a in argv if a != "--check"]
  if len(args) != 2:
    sys.stderr.write(__doc__)
    return 2
  table, root = args
  try:
    with open(table, encoding="utf-8") as f:
      texts = generate(f.read(), root)
  except (TableError, OSError) as e:
    sys.stderr.write(f"gen_ranges: {e}\n")
    return 1
  stale = []
  for path, text in texts.items():
    with open(path, encoding="utf-8") as f:
      current = f.read()
    if current == text:
      continue
    if check:
      stale.append(path)
    else:
      with open(path, "w", encoding="utf-8") as f:
        f.write(text)
  for path in stale:
    sys.stderr.write(f"gen_ranges: {path} differs from the table; run gen_ranges.py\n")
  return 1 if stale else 0


if __name__ == "__main__":
  sys.exit(main(sys.argv[1:]))
