#!/usr/bin/env python3
"""Turns the readable fallback range list into the serialized Ranges message,
written as a C++ source with the bytes in an array.

Usage: gen_embedded_ranges.py embedded_ranges.txt out.cc
"""
import sys

REGIONS = {
    "REGION_INVALID": 0, "REGION_LOOPBACK": 1, "REGION_PRODUCTION": 2, "REGION_CORP": 3,
    "REGION_UNKNOWN": 4, "REGION_V6_CORP_OR_GUEST": 5, "REGION_ISLAND": 6,
}


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def length_delimited(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def main():
    src, out = sys.argv[1], sys.argv[2]
    ranges = b""
    with open(src) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cidr, region = line.split()
            entry = length_delimited(1, cidr.encode()) + varint(2 << 3) + varint(REGIONS[region])
            ranges += length_delimited(1, entry)
    body = ",".join(str(b) for b in ranges)
    with open(out, "w") as f:
        f.write("// Generated from embedded_ranges.txt: the serialized fallback Ranges.\n")
        f.write("#include <cstddef>\n\nnamespace velmorip::internal {\n\n")
        f.write("extern const unsigned char kEmbeddedRanges[] = {%s};\n" % body)
        f.write("extern const size_t kEmbeddedRangesSize = %d;\n\n}  // namespace velmorip::internal\n" % len(ranges))


if __name__ == "__main__":
    main()
