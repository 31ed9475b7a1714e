#!/usr/bin/env python3
"""Builds tests/msvc/host.c and host_cxx.cpp as an MSVC host would be built
(clang for i686-pc-windows-msvc, or x86_64-pc-windows-msvc with --machine
x64; lld-link, quelmarn.lib; no MSVC headers or libraries: the few system
functions come from import libraries made here) and runs it under wine
(wine64 for x64) beside the DLL.

Usage: check_msvc_host.py [--machine x86|x64] --clang C --lld-link L --dlltool D
         --lib quelmarn.lib --dll quelmarn.dll --def quelmarn.def --include DIR
         --runner run-wine.sh --work DIR
"""
import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SYSTEM_LIBRARIES = {
    "KERNEL32.dll": ["GetStdHandle@4", "WriteFile@20", "ExitProcess@4"],
    "WS2_32.dll": ["WSAStartup@8"],
}


def plain_exports(def_file: Path):
    """The exports of the module definition that have plain names."""
    names = []
    in_exports = False
    for raw in def_file.read_text().splitlines():
        line = raw.split(";", 1)[0].strip()
        if line == "EXPORTS":
            in_exports = True
        elif in_exports and line:
            m = re.match(r"([A-Za-z_]\w*)\s+@\d+$", line)
            if m:
                names.append(m.group(1))
    return names


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def main():
    p = argparse.ArgumentParser()
    for name in ("clang", "lld-link", "dlltool", "lib", "dll", "def", "include", "runner", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--machine", choices=("x86", "x64"), default="x86")
    a = p.parse_args()
    x64 = a.machine == "x64"
    missing = [f"--{k.replace('_', '-')}" for k, v in vars(a).items() if v.endswith("NOTFOUND")]
    if missing:
        print("not found:", ", ".join(missing), "(scripts/setup installs clang, lld and llvm)")
        return 1
    work = Path(a.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    names = plain_exports(Path(getattr(a, "def")))
    (work / "all_exports.inc").write_text("".join(f"QM_EXPORT({n})\n" for n in names))
    # The module definition's count, GetLocalIP (under its C++ name) apart.
    (work / "export_count.h").write_text(f"#define QM_PLAIN_EXPORTS {len(names)}\n")

    system_libs = []
    for dll, functions in SYSTEM_LIBRARIES.items():
        stem = dll.split(".")[0].lower()
        d = work / f"{stem}.def"
        if x64:  # one calling convention: no decorations
            functions = [f.split("@")[0] for f in functions]
        d.write_text(f"LIBRARY {dll}\nEXPORTS\n" + "".join(f"  {f}\n" for f in functions))
        machine = ["-m", "i386:x86-64"] if x64 else ["-m", "i386", "-k"]
        run([a.dlltool, *machine, "-d", d, "-l", work / f"{stem}.lib"])
        system_libs.append(work / f"{stem}.lib")

    target = "x86_64-pc-windows-msvc" if x64 else "i686-pc-windows-msvc"
    flags = [f"--target={target}", "-O1", "-ffreestanding", "-Wall", "-Wextra",
             "-Werror", "-Wno-pedantic", "-I", a.include, "-I", work]
    run([a.clang, *flags, "-std=c99", "-c", HERE / "host.c", "-o", work / "host.obj"])
    run([a.clang, *flags, "-x", "c++", "-fno-exceptions", "-fno-rtti", "-c",
         HERE / "host_cxx.cpp", "-o", work / "host_cxx.obj"])
    # lld-link, like link.exe, builds x86 images with SafeSEH: every member
    # of quelmarn.lib that the host pulls in must allow it.
    run([a.lld_link, "/nologo", "/nodefaultlib", "/entry:qm_main", "/subsystem:console",
         *([] if x64 else ["/safeseh"]), f"/out:{work / 'msvc_host.exe'}", work / "host.obj", work / "host_cxx.obj",
         a.lib, *system_libs])
    shutil.copy(a.dll, work / "quelmarn.dll")
    # Output to a file, not a pipe: wine's own processes may keep a pipe open
    # after the host has ended.
    log = work / "msvc_host.log"
    with open(log, "w") as out:
        rc = subprocess.run([a.runner, str(work / "msvc_host.exe")], stdout=out,
                            stderr=subprocess.STDOUT, timeout=120).returncode
    text = log.read_text(errors="replace")
    sys.stdout.write(text)
    if rc != 0 or "all ok" not in text:
        print(f"the MSVC host failed (exit status {rc})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
