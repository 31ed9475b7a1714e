#!/usr/bin/env python3
"""Checks that a DLL imports only Windows system DLLs: the C and C++
runtimes and the thread library are linked in, so a host needs nothing but
the DLL itself."""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "ws2_32.dll", "netapi32.dll", "msvcrt.dll", "user32.dll",
    "advapi32.dll", "iphlpapi.dll", "shell32.dll", "ole32.dll",
}

def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    names = [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", out)]
    if not names:
        print("no import table found")
        return 1
    bad = [n for n in names if n.lower() not in SYSTEM_DLLS]
    print("imports:", ", ".join(names))
    if bad:
        print("not system DLLs:", ", ".join(bad))
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
