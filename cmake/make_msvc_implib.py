#!/usr/bin/env python3
"""Builds quelmarn.lib, the import library for MSVC hosts, with llvm-dlltool.

Input is the .def that the MinGW import library is built from, whose names
carry the decorations the compiler gave the definitions (Name@N; cdecl
functions undecorated). In the COFF import library each symbol is _Name@N,
which is what an MSVC caller of a __stdcall function references, and its
import name is undecorated (-k), so it binds to the DLL's export Name.

"Alias @N == Export" (GetLocalIP@4, exported only under its C++ name)
becomes an import of Export under its own name, for C++ hosts, plus a weak
alias _Alias@N of it, for C hosts.

Usage: make_msvc_implib.py LLVM_DLLTOOL IN.def OUT.lib
"""
import re
import struct
import subprocess
import sys
from pathlib import Path


def msvc_def(text: str) -> str:
    lines = []
    for raw in text.splitlines():
        line = raw.split(";", 1)[0].strip()
        m = re.fullmatch(r'(\S+)\s+@(\d+)\s*==\s*"?([^"\s]+)"?', line)
        if m:
            alias, ordinal, export = m.groups()
            lines.append(f"  {export} @{ordinal}")
            lines.append(f"  {alias} == {export}")
        elif line.startswith("LIBRARY") or line == "EXPORTS":
            lines.append(line)
        elif line:
            lines.append("  " + line)
    return "\n".join(lines) + "\n"


def mark_safeseh(lib: bytes) -> bytes:
    """Sets the SafeSEH bit of @feat.00 in members that define no code.

    llvm-dlltool writes the weak-alias members with @feat.00 = 0, and an x86
    image linked with /SAFESEH (lld-link's default) refuses them; with no
    code they have no handlers to register, so the bit holds trivially.
    """
    data = bytearray(lib)
    assert data[:8] == b"!<arch>\n", "not an archive"
    offset = 8
    while offset + 60 <= len(data):
        size = int(data[offset + 48:offset + 58])
        body = offset + 60
        machine, sections = struct.unpack_from("<HH", data, body)
        if machine == 0x14C:  # i386 object
            has_code = False
            for s in range(sections):
                hdr = body + 20 + 40 * s
                characteristics, = struct.unpack_from("<I", data, hdr + 36)
                if characteristics & 0x20:  # IMAGE_SCN_CNT_CODE
                    has_code = True
            symbols_at, symbol_count = struct.unpack_from("<II", data, body + 8)
            i = 0
            while i < symbol_count and not has_code:
                entry = body + symbols_at + 18 * i
                if data[entry:entry + 8] == b"@feat.00":
                    value, = struct.unpack_from("<I", data, entry + 8)
                    struct.pack_into("<I", data, entry + 8, value | 1)
                i += 1 + data[entry + 17]
        offset = body + size + (size & 1)
    return bytes(data)


def main() -> int:
    dlltool, def_in, lib_out = sys.argv[1:4]
    out = Path(lib_out)
    def_msvc = out.with_suffix(".msvc.def")
    def_msvc.write_text(msvc_def(Path(def_in).read_text()))
    subprocess.run([dlltool, "-m", "i386", "-k", "-D", "quelmarn.dll",
                    "-d", str(def_msvc), "-l", str(out)], check=True)
    out.write_bytes(mark_safeseh(out.read_bytes()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
