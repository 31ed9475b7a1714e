#!/usr/bin/env python3
"""Packs a staged Windows install into quelmarn-<version>-win32.zip.

The zip holds one folder, quelmarn-<version>-win32/, with the staged files,
README.txt (from README.txt.in, CR LF line ends) and SHA256SUMS (sha256sum
format) of every other file. Entries are sorted and dated from
SOURCE_DATE_EPOCH when it is set, so the same build gives the same zip.

Usage: make_zip.py STAGE VERSION OUT.zip
"""
import hashlib
import os
import sys
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main():
    stage, version, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    top = f"quelmarn-{version}-win32"
    readme = (HERE / "README.txt.in").read_text().replace("@VERSION@", version)
    files = {p.relative_to(stage).as_posix(): p.read_bytes()
             for p in sorted(stage.rglob("*")) if p.is_file()}
    files["README.txt"] = readme.replace("\n", "\r\n").encode("ascii")
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(files.items()))
    files["SHA256SUMS"] = sums.encode("ascii")

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip dates start in 1980
    out.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in sorted(files.items()):
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            executable = name.endswith((".exe", ".dll"))
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            z.writestr(info, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
