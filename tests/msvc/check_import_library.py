#!/usr/bin/env python3
"""Checks quelmarn.lib, the import library for MSVC hosts, member by member:

- every export of the DLL is reached by exactly one code import, whose
  import name (derived from its symbol and name type, as the linker does)
  is that export, and no import names anything else;
- each symbol is what an MSVC caller references: _Name@N for __stdcall with
  N = 4 x the argument count of the test's own export list, _GB2312ToUTF_8
  for the one __cdecl export, the C++ name for GetLocalIP;
- _GetLocalIP@4 (and its __imp_) is a weak alias of the C++ name's import,
  as the MinGW import library maps it;
- the archive index that linkers search lists exactly the symbols of the
  MinGW import library plus GetLocalIP's C++ name;
- no x86 object member would switch SafeSEH off in a host.

Usage: check_import_library.py LLVM_READOBJ quelmarn.lib quelmarn.dll libquelmarn.dll.a api.h
"""
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from coff_archive import read_library  # noqa: E402

CPP_NAME = "?GetLocalIP@@YGHPAD@Z"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def dll_exports(readobj, dll):
    out = subprocess.run([readobj, "--coff-exports", dll], check=True,
                         capture_output=True, text=True).stdout
    return {int(o): n for o, n in re.findall(r"Ordinal: (\d+)\s+Name: (\S+)", out)}


def argument_bytes(api_header):
    """Export name -> (calling convention, bytes of arguments), from the
    X-macro list the API tests bind the exports with."""
    text = Path(api_header).read_text().replace("\\\n", " ")
    result = {}
    for m in re.finditer(r'X\(\d+,\s*[^,]+,\s*[^,]+,\s*(QM_CALL|QM_CDECL),\s*(\w+),\s*\(([^)]*)\)\)',
                         text):
        convention, name, params = m.groups()
        count = 0 if params.strip() in ("", "void") else params.count(",") + 1
        result[name] = (convention, 4 * count)
    return result


def main():
    readobj, lib_path, dll, mingw_lib, api_header = sys.argv[1:6]
    missing = [arg for arg in sys.argv[1:6] if arg.endswith("NOTFOUND")]
    if missing:
        print("not found:", ", ".join(missing), "(scripts/setup installs llvm)")
        return 1
    lib = read_library(lib_path)
    mingw = read_library(mingw_lib)
    exports = dll_exports(readobj, dll)
    args = argument_bytes(api_header)
    check(len(exports) == len(args) and len(args) >= 70,
          f"the DLL has {len(exports)} exports, the test's export list {len(args)} entries")
    check(lib.machines == {0x14C}, f"machines {lib.machines}, expected i386 only")

    by_name = {}
    for imp in lib.imports:
        check(imp.dll.lower() == "quelmarn.dll", f"{imp.symbol}: imports from {imp.dll}")
        check(imp.kind == "code", f"{imp.symbol}: a {imp.kind} import")
        by_name.setdefault(imp.import_name(), []).append(imp)
    for name in sorted(set(by_name) - set(exports.values())):
        failures.append(f"imports {name}, which the DLL does not export")

    for ordinal, export in sorted(exports.items()):
        found = by_name.get(export, [])
        if len(found) != 1:
            failures.append(f"export {export}: {len(found)} imports reach it")
            continue
        imp = found[0]
        check(imp.hint == ordinal, f"{export}: hint {imp.hint}, ordinal {ordinal}")
        if export == CPP_NAME:
            check(imp.symbol == CPP_NAME and imp.name_type == "name",
                  f"GetLocalIP: {imp.symbol} ({imp.name_type})")
            continue
        convention, size = args.get(export, (None, None))
        if convention is None:
            failures.append(f"export {export} is not in the test's export list")
        elif convention == "QM_CDECL":
            check(imp.symbol == "_" + export and imp.name_type == "noprefix",
                  f"{export}: {imp.symbol} ({imp.name_type}), expected _{export} (cdecl)")
        else:
            expected = f"_{export}@{size}"
            check(imp.symbol == expected and imp.name_type == "undecorate",
                  f"{export}: {imp.symbol} ({imp.name_type}), expected {expected}")

    ip_size = args.get("GetLocalIP", (None, 4))[1]
    for prefix in ("", "__imp_"):
        alias = f"{prefix}_GetLocalIP@{ip_size}"
        target = lib.aliases.get(alias)
        check(target == prefix + CPP_NAME, f"{alias} aliases {target}, expected {prefix + CPP_NAME}")

    def callable_symbols(index):
        return {s for s in index if re.match(r"(__imp_)?(_[A-Za-z]|\?)", s)}

    msvc_symbols = callable_symbols(lib.index)
    mingw_symbols = callable_symbols(mingw.index)
    expected = mingw_symbols | {CPP_NAME, "__imp_" + CPP_NAME}
    for s in sorted(expected - msvc_symbols):
        failures.append(f"the index lacks {s} (in the MinGW import library)")
    for s in sorted(msvc_symbols - expected):
        failures.append(f"the index lists {s}, which the MinGW import library does not")
    for imp in lib.imports:
        for s in (imp.symbol, "__imp_" + imp.symbol):
            check(s in lib.index, f"the index lacks {s}")

    check(lib.unsafe_objects == 0,
          f"{lib.unsafe_objects} object members without SafeSEH would turn it off in hosts")

    for f in failures:
        print("FAIL", f)
    print(f"{len(lib.imports)} imports, {len(lib.aliases)} aliases, "
          f"{len(lib.index)} indexed symbols: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
