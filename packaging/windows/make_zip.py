#!/usr/bin/env python3
"""Packs the staged Windows installs into quelmarn-<version>-windows.zip.

The zip holds one folder, quelmarn-<version>-windows/, with the staged
files (x86/ and x64/, each with bin/ and lib/, and the one include/),
what a host developer reads beside them (the Delphi unit and the VB
modules, docs/ with the examples, LICENSE, CHANGELOG.md), README.txt (from
README.txt.in) and SHA256SUMS (sha256sum format) of every other file. Texts
for Windows editors have CR LF line ends. Entries are sorted and dated from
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
SOURCE = HERE.parent.parent

# (source, folder in the zip) of the documents; examples are all of
# docs/examples.
DOCUMENTS = (
    ("LICENSE", "LICENSE"), ("CHANGELOG.md", "CHANGELOG.md"),
    ("docs/hosts.md", "docs/hosts.md"), ("docs/codes.md", "docs/codes.md"),
    ("docs/trace-log.md", "docs/trace-log.md"), ("docs/packages.md", "docs/packages.md"),
    ("docs/delphi/quelmarn.pas", "delphi/quelmarn.pas"),
    ("docs/vb6/quelmarn.bas", "vb6/quelmarn.bas"),
    ("docs/vba7/quelmarn.bas", "vba7/quelmarn.bas"),
)


def documents():
    pairs = list(DOCUMENTS)
    for example in sorted((SOURCE / "docs/examples").iterdir()):
        if example.is_file():
            pairs.append((f"docs/examples/{example.name}", f"docs/examples/{example.name}"))
    out = {}
    for source, name in pairs:
        data = (SOURCE / source).read_bytes()
        if b"\r\n" not in data:
            data = data.replace(b"\n", b"\r\n")
        out[name] = data
    return out


def main():
    stage, version, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    top = f"quelmarn-{version}-windows"
    readme = (HERE / "README.txt.in").read_text().replace("@VERSION@", version)
    files = {p.relative_to(stage).as_posix(): p.read_bytes()
             for p in sorted(stage.rglob("*")) if p.is_file()}
    files.update(documents())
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
