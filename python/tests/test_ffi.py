"""The declarations: every export once, as the module definition and the
header give it, and bound with the types the library uses."""
import ctypes
import pathlib
import re
from typing import Any, Dict, List, Tuple

import pytest

from quelmarn import ffi

C_KINDS = {"int": "i", "const char *": "s", "char *": "b", "int *": "i*", "short *": "h*",
           "QM_BOOL": "?", "void": "v"}


def header_prototypes(source_dir: pathlib.Path) -> Dict[str, Tuple[str, Tuple[str, ...]]]:
    text = (source_dir / "include/quelmarn.h").read_text(encoding="utf-8")
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    found = {}
    for m in re.finditer(r"QM_API\s+([\w\s\*]+?)\s*QM_(?:CALL|CDECL)\s+(\w+)\s*\(([^)]*)\)", text):
        result, name, params = m.groups()
        kinds = []
        for param in params.split(","):
            param = " ".join(param.split())
            typ = re.sub(r"\s*\b\w+$", "", param).replace("*", " *")
            kinds.append(C_KINDS[" ".join(typ.split())])
        result = " ".join(result.replace("*", " *").split())
        found[name] = ("p" if result == "char *" else C_KINDS[result], tuple(kinds))
    return found


def test_names_and_ordinals_are_those_of_the_module_definition(source_dir: pathlib.Path) -> None:
    lines = (source_dir / "src/frame/quelmarn.def").read_text().splitlines()
    defined = []
    for line in lines:
        m = re.match(r"\s+(\S+)(?:\s*=\s*(\w+))?\s+@(\d+)", line.split(";")[0])
        if m:
            defined.append((int(m.group(3)), m.group(2) or m.group(1)))
    assert [(o, n) for o, n, *_ in ffi.EXPORTS] == defined
    # The original library's 70 at 1 to 70, the later ones above.
    assert [o for o, _ in defined if o <= 70] == list(range(1, 71))


def test_names_and_ordinals_are_those_of_the_table_in_api(source_dir: pathlib.Path) -> None:
    with open(source_dir / "api/exports.tsv", encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]
    assert [(o, n) for o, n, *_ in ffi.EXPORTS] == [(int(r["ordinal"]), r["name"]) for r in rows]


def test_every_export_of_the_built_library_is_bound_and_no_other() -> None:
    # The library's own dynamic symbol table, not a list of the project's.
    import shutil
    import subprocess
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm to read the library's symbol table")
    out = subprocess.run([nm, "-D", "--defined-only", ffi.library_path], check=True,
                         capture_output=True, text=True).stdout
    functions = {fields[2] for fields in (line.split() for line in out.splitlines())
                 if len(fields) == 3 and fields[1] == "T"}
    assert functions == {name for _, name, *_ in ffi.EXPORTS}


def test_types_are_those_of_the_header(source_dir: pathlib.Path) -> None:
    prototypes = header_prototypes(source_dir)
    assert set(prototypes) == {name for _, name, *_ in ffi.EXPORTS}
    for _, name, result, arguments, _ in ffi.EXPORTS:
        assert prototypes[name] == (result, arguments), name


def test_bound_functions_carry_their_types() -> None:
    assert ffi.Encrypt.restype is ctypes.c_bool and ctypes.sizeof(ffi.Encrypt.restype) == 1
    assert ffi.tenpt_1106.restype is ctypes.c_void_p
    assert ffi.TimeDelay.restype is None
    for _, name, _, arguments, _ in ffi.EXPORTS:
        assert len(getattr(ffi, name).argtypes) == len(arguments), name


def test_one_byte_truth_values_come_back_as_bools() -> None:
    out = ctypes.create_string_buffer(32)
    assert ffi.Encrypt(b"abc", out, b"k") is True
    assert ffi.Encrypt(b"abc", out, b"12345678") is False
    assert ffi.Ping(None) is False


def test_library_owned_texts_stay_valid() -> None:
    first = ffi.tenpt_1106(b"Hello", b"key")
    second = ffi.tenpt_1106(b"World", b"key")
    assert first and second and first != second
    assert ctypes.string_at(first) == b"416527744D"  # still there after the second call


WINDOWS_BINDING = r'''
import ctypes, json, os, struct, sys
sys.platform = "win32"
# The pointer size of the interpreter that is played.
_calcsize = struct.calcsize
struct.calcsize = lambda f: int(os.environ["FAKE_POINTER_BYTES"]) if f == "P" else _calcsize(f)
bound = {"stdcall": [], "cdecl": []}
class Fake:
    def __init__(self, kind, path): self.kind = kind
    def __getitem__(self, name):
        bound[self.kind].append(name)
        return type("F", (), {})()
ctypes.WinDLL = lambda path: Fake("stdcall", path)
ctypes.CDLL = lambda path: Fake("cdecl", path)
from quelmarn import ffi
del os.environ["QUELMARN_LIBRARY"]
print(json.dumps({"bound": bound, "name": ffi.LIBRARY_NAME, "path": ffi.library_path,
                  "candidates": ffi.candidates()}))
'''


def windows_binding(tmp_path: pathlib.Path, source_dir: pathlib.Path,
                    pointer_bytes: int) -> Any:
    import json
    import os
    import subprocess
    import sys
    env = dict(os.environ, QUELMARN_LIBRARY="C:\\quelmarn\\quelmarn.dll",
               PYTHONPATH=str(source_dir / "python"), FAKE_POINTER_BYTES=str(pointer_bytes))
    out = subprocess.run([sys.executable, "-c", WINDOWS_BINDING], env=env, check=True,
                         capture_output=True, text=True, cwd=tmp_path).stdout
    return json.loads(out)


def test_on_windows_stdcall_cdecl_and_the_decorated_name(tmp_path: pathlib.Path,
                                                         source_dir: pathlib.Path) -> None:
    result = windows_binding(tmp_path, source_dir, 4)
    assert result["name"] == "quelmarn.dll" and result["path"] == "C:\\quelmarn\\quelmarn.dll"
    assert result["bound"]["cdecl"] == ["GB2312ToUTF_8"]
    stdcall = result["bound"]["stdcall"]
    assert len(stdcall) == len(ffi.EXPORTS) - 1 and "?GetLocalIP@@YGHPAD@Z" in stdcall and "GetLocalIP" not in stdcall
    trees = [c for c in result["candidates"] if "build" in c]
    assert trees and all("win32" in c for c in trees)


def test_a_64_bit_python_on_windows_takes_the_x64_dll_by_plain_names(
        tmp_path: pathlib.Path, source_dir: pathlib.Path) -> None:
    result = windows_binding(tmp_path, source_dir, 8)
    assert result["path"] == "C:\\quelmarn\\quelmarn.dll"
    names = result["bound"]["stdcall"] + result["bound"]["cdecl"]
    # Every export under its plain name, none decorated.
    assert "GetLocalIP" in names and not [n for n in names if "@" in n or "?" in n]
    assert len(set(names)) == len(ffi.EXPORTS)
    # A checkout offers its x64 build trees only: an x86 DLL cannot load.
    trees = [c for c in result["candidates"] if "build" in c]
    assert trees and all("win64" in c for c in trees)
