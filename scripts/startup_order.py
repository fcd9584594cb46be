#!/usr/bin/env python3
"""Lists the functions of one executable that callgrind profiles ran.

  startup_order.py EXECUTABLE PROFILE... > ORDER

Reads callgrind output files written with --demangle=no and prints the linker
names of the executable's functions, one a line, in the order the profiles
first name them; functions the profiles know only by address are left out.
The Release link places the functions listed first in its text
(scripts/startup-order.sh).
"""
import re
import sys

_ENTRY = re.compile(r"\((\d+)\)(?: (.*))?$")
# Callgrind names the levels of a recursive call "name'2", "name'3"...
_RECURSION = re.compile(r"'\d+$")


def _resolve(table, text):
    """Resolves callgrind's "(id) name" / "(id)" compression."""
    match = _ENTRY.match(text)
    if not match:
        return text
    if match.group(2) is not None:
        table[match.group(1)] = match.group(2)
    return table.get(match.group(1))


def functions(executable, profiles):
    seen = set()
    ordered = []

    def add(obj, name):
        if not obj or not name or obj != executable:
            return
        name = _RECURSION.sub("", name)
        if name.startswith("0x") or name in seen:
            return
        seen.add(name)
        ordered.append(name)

    for profile in profiles:
        objects, names = {}, {}
        current = callee_object = None
        with open(profile, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                line = line.rstrip("\n")
                if line.startswith("ob="):
                    current = _resolve(objects, line[3:])
                elif line.startswith("cob="):
                    callee_object = _resolve(objects, line[4:])
                elif line.startswith("fn="):
                    add(current, _resolve(names, line[3:]))
                    callee_object = None
                elif line.startswith("cfn="):
                    add(callee_object or current, _resolve(names, line[4:]))
                    callee_object = None
    return ordered


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    for name in functions(argv[1], argv[2:]):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
