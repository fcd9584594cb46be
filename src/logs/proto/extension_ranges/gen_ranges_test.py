#!/usr/bin/env python3
"""The checked-in schemas are what the table gives, and bad tables are refused."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_ranges  # noqa: E402

SRC = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

SCHEMA = """message Holder {
  // BEGIN GENERATED RANGES Holder
  // END GENERATED RANGES Holder
}
"""


class GenRangesTest(unittest.TestCase):

  def setUp(self):
    self.dir = tempfile.mkdtemp(prefix="gen_ranges_test.")
    self.addCleanup(shutil.rmtree, self.dir)
    with open(os.path.join(self.dir, "holder.proto"), "w", encoding="utf-8") as f:
      f.write(SCHEMA)

  def generate(self, body):
    table = "schema holder.proto\nmessage Holder\n" + body + "end\n"
    return gen_ranges.generate(table, self.dir)[os.path.join(self.dir, "holder.proto")]

  def test_checked_in_schemas_match_the_table(self):
    with open(os.path.join(HERE, "ranges.txt"), encoding="utf-8") as f:
      texts = gen_ranges.generate(f.read(), SRC)
    self.assertTrue(texts)
    for path, text in texts.items():
      with open(path, encoding="utf-8") as f:
        self.assertEqual(f.read(), text, f"{path}: run gen_ranges.py ranges.txt src")

  def test_writes_reserved_numbers_rules_and_fixed_declarations(self):
    text = self.generate("runs 1-2 4\nreserved 3 7-8\nareas a b\nproducts 1\n"
                         "rule name=x_{n} type=p.{area}.{product}.X{n} is_repeated=true\n"
                         "declare 4 name=four type=p.Four is_repeated=false full_name=.p.four\n")
    want = [
        "  // BEGIN GENERATED RANGES Holder",
        "  reserved 3, 7 to 8;",
        '  extensions 1 [(proto2.mirror.ExtensionRange.metadata) = {name: "x_1" type: "p.a.a_product0.X1" is_repeated: true}];',
        '  extensions 2 [(proto2.mirror.ExtensionRange.metadata) = {name: "x_2" type: "p.b.b_product0.X2" is_repeated: true}];',
        '  extensions 4 [(proto2.mirror.ExtensionRange.metadata) = {name: "four" type: "p.Four" full_name: ".p.four" is_repeated: false}];',
        "  // END GENERATED RANGES Holder",
    ]
    self.assertEqual(text.splitlines()[1:7], want)

  def test_refuses_bad_tables_naming_the_number(self):
    cases = [
        ("runs 1-5 5-9\nrule type=p.X{n}\n", "number 5 lies in two runs"),
        ("runs 1-5 3\nrule type=p.X{n}\n", "number 3 lies in two runs"),
        ("runs 1-5\nreserved 4\nrule type=p.X{n}\n", "number 4 is reserved"),
        ("runs 1-5\nrule type=p.X{n}\ndeclare 6 type=p.Six\n", "number 6 lies outside the runs"),
        ("runs 1-2\ndeclare 1 type=p.One\n", "number 2 has no declaration"),
        ("runs 1\nrule colour=red\n", "'colour=red' is not one of"),
    ]
    for body, message in cases:
      with self.subTest(body=body):
        with self.assertRaises(gen_ranges.TableError) as raised:
          self.generate(body)
        self.assertIn(message, str(raised.exception))

  def test_check_mode_reports_a_stale_schema_and_writes_nothing(self):
    table = os.path.join(self.dir, "ranges.txt")
    with open(table, "w", encoding="utf-8") as f:
      f.write("schema holder.proto\nmessage Holder\nruns 1\nrule type=p.X{n}\nend\n")
    self.assertEqual(gen_ranges.main(["--check", table, self.dir]), 1)
    with open(os.path.join(self.dir, "holder.proto"), encoding="utf-8") as f:
      self.assertEqual(f.read(), SCHEMA)
    self.assertEqual(gen_ranges.main([table, self.dir]), 0)
    self.assertEqual(gen_ranges.main(["--check", table, self.dir]), 0)


if __name__ == "__main__":
  unittest.main()
