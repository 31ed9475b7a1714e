#!/usr/bin/env python3
"""Builds tests/docs/pascal_host.pas against docs/delphi/quelmarn.pas with
Free Pascal and runs it against the Linux library.

Usage: run_pascal_host.py SOURCE_DIR LIBRARY_DIR WORK_DIR SALT
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_example import test_port  # noqa: E402  (one rule for the test ports)


def main():
    source, library_dir, work, salt = sys.argv[1:5]
    fpc = shutil.which("fpc")
    if fpc is None:
        print("run_pascal_host: fpc is missing; scripts/setup installs fp-compiler",
              file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "scratch"))
    build = subprocess.run(
        [fpc, "-Mdelphi", "-vw", "-Sew",  # warnings are errors, as for the C hosts
         "-Fu" + os.path.join(source, "docs", "delphi"), "-FU" + work, "-FE" + work,
         "-Fl" + library_dir, "-k-rpath=" + library_dir,
         os.path.join(source, "tests", "docs", "pascal_host.pas")],
        stdin=subprocess.DEVNULL)
    if build.returncode != 0:
        return 1
    return subprocess.run([os.path.join(work, "pascal_host"), str(test_port("pascal_host", salt)),
                           os.path.join(work, "scratch")], stdin=subprocess.DEVNULL,
                          timeout=120).returncode


if __name__ == "__main__":
    sys.exit(main())
