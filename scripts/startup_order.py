#!/usr/bin/env python3
"""Lists the functions and data of one executable that runs touched.

  startup_order.py EXECUTABLE PROFILE... [--memory TRACE...] > ORDER

Reads callgrind output files written with --demangle=no and prints the linker
names of the executable's functions, one a line, in the order the profiles
first name them; functions the profiles know only by address are left out.
Then, from memory traces of the same runs (lackey's --trace-mem=yes output),
the names of the executable's data objects (symbol table entries with a size)
in the order the traces first touch them. The Release link places what is
listed first in each output section (scripts/startup-order.sh).
"""
import bisect
import re
import subprocess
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


# A load, store or modify of lackey's trace: " S 04a1e0c8,8".
_ACCESS = re.compile(r"^ [LSM] ([0-9a-f]+),")


def data_objects(executable, traces):
    """The executable's data symbols, in the order the traces first touch them.

    The executable is linked at a fixed address (no PIE), so the traced
    addresses are its symbol table's.
    """
    listing = subprocess.run(["nm", "--defined-only", "--print-size", "--numeric-sort", executable],
                             capture_output=True, text=True, check=True).stdout
    objects = []
    for line in listing.splitlines():
        fields = line.split()
        # Data, read-only data, bss and weak or unique objects; not code.
        if len(fields) != 4 or fields[2] not in "bBdDrRvVu":
            continue
        # The schema library's own files' descriptor tables (named after
        # their paths, under protobuf/; the tree's own files are under
        # velmor/) stay where the library's archive puts them: listing them
        # changed no page fault of --version.
        if "_2fprotobuf_2f" in fields[3] and "velmor" not in fields[3]:
            continue
        start, size = int(fields[0], 16), int(fields[1], 16)
        if size:
            objects.append((start, start + size, fields[3]))
    objects.sort()
    starts = [start for start, _, _ in objects]
    seen = set()
    ordered = []
    for trace in traces:
        with open(trace, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                match = _ACCESS.match(line)
                if not match:
                    continue
                address = int(match.group(1), 16)
                index = bisect.bisect_right(starts, address) - 1
                if index < 0:
                    continue
                _, end, name = objects[index]
                if address < end and name not in seen:
                    seen.add(name)
                    ordered.append(name)
    return ordered


def main(argv):
    args = argv[1:]
    traces = []
    if "--memory" in args:
        at = args.index("--memory")
        args, traces = args[:at], args[at + 1:]
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    names = functions(args[0], args[1:])
    listed = set(names)
    names += [name for name in data_objects(args[0], traces) if name not in listed]
    for name in names:
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
