#!/usr/bin/env python3
"""Gives a second export name of a DLL the ordinal of its function.

GNU ld links one name per ordinal, so the x64 DLL's second name of a
function ("?GetLocalIP@@YAHPEAD@Z = GetLocalIP") is linked at an ordinal
past the last one (cmake/make_def_x64.cmake). This points that name at the
ordinal of the function it names and removes the extra slots from the end
of the export address table: the table then holds exactly the ordinals of
the shipped module definition, and both names reach the same entry.

Usage: share_export_ordinal.py DLL SHIPPED.def
"""
import re
import struct
import sys
from pathlib import Path


def read_def(path):
    """{export name: ordinal} of a module definition."""
    out = {}
    for raw in Path(path).read_text().splitlines():
        line = raw.split(";", 1)[0].strip()
        m = re.fullmatch(r"(\S+)\s*(?:=\s*\S+\s*)?@(\d+)", line)
        if m:
            out[m.group(1)] = int(m.group(2))
    return out


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        opt = pe + 24
        magic, = struct.unpack_from("<H", data, opt)
        directories = opt + (112 if magic == 0x20B else 96)
        self.export_rva, self.export_size = struct.unpack_from("<II", data, directories)
        self.checksum_at = opt + 64
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            s = table + 40 * i
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def cstring(self, rva):
        at = self.offset(rva)
        return bytes(self.data[at:self.data.index(0, at)]).decode("ascii")


def main():
    dll, shipped = Path(sys.argv[1]), read_def(sys.argv[2])
    data = bytearray(dll.read_bytes())
    image = Image(data)
    ed = image.offset(image.export_rva)
    base, functions, names, functions_rva, names_rva, ordinals_rva = struct.unpack_from(
        "<IIIIII", data, ed + 16)
    eat = image.offset(functions_rva)
    name_at = image.offset(names_rva)
    ordinal_at = image.offset(ordinals_rva)
    wanted_last = max(shipped.values())
    linked = {}
    for i in range(names):
        name = image.cstring(struct.unpack_from("<I", data, name_at + 4 * i)[0])
        index, = struct.unpack_from("<H", data, ordinal_at + 2 * i)
        linked[name] = (i, index + base)
    if set(linked) != set(shipped):
        raise SystemExit(f"{dll}: names {sorted(set(linked) ^ set(shipped))} differ from the .def")
    for name, (i, ordinal) in linked.items():
        want = shipped[name]
        if ordinal == want:
            continue
        if ordinal <= wanted_last:
            raise SystemExit(f"{dll}: {name} is at ordinal {ordinal}, not {want}")
        address, = struct.unpack_from("<I", data, eat + 4 * (ordinal - base))
        target, = struct.unpack_from("<I", data, eat + 4 * (want - base))
        if address != target:
            raise SystemExit(f"{dll}: {name} and ordinal {want} are different functions")
        struct.pack_into("<H", data, ordinal_at + 2 * i, want - base)
    if functions > wanted_last - base + 1:
        for slot in range(wanted_last - base + 1, functions):
            struct.pack_into("<I", data, eat + 4 * slot, 0)
        struct.pack_into("<I", data, ed + 20, wanted_last - base + 1)
    # The image checksum is not checked for DLLs; a stale one is cleared.
    struct.pack_into("<I", data, image.checksum_at, 0)
    dll.write_bytes(bytes(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
