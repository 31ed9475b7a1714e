"""A PEP 517 build backend for the quelmarn package, standard library only.

It builds a wheel of the quelmarn/ folder (and an sdist, and an editable
install that points at this folder), taking the name, summary, Python
requirement, licence and authors from pyproject.toml and the version from
quelmarn/_version.py. The licence's text is the checkout's LICENSE (an
sdist carries its own copy).

The wheel carries the library (quelmarn/_lib/) and is tagged for its
platform, so that it works wherever it is installed:
  QUELMARN_WHEEL_LIBRARY   the library to carry (libquelmarn.so.1 or
                           quelmarn.dll), or "none" for a pure wheel that
                           finds an installed library; unset: the newest
                           build of the checkout (build/linux-release,
                           build/linux)
  QUELMARN_WHEEL_PLATFORM  its platform tag; unset: read from the file
                           (linux_x86_64, win32, win_amd64)
scripts/release builds its wheels with the command line:
  python3 quelmarn_build.py --library FILE [--platform TAG] --out DIR
"""
import argparse
import base64
import calendar
import hashlib
import io
import os
import re
import struct
import sys
import tarfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "quelmarn"


def _project():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]

    def field(key):
        m = re.search(rf'^{key}\s*=\s*"([^"]*)"', section, re.M)
        return m.group(1) if m else ""

    def table(key, inner):
        m = re.search(rf'^{key}\s*=\s*\[?\{{\s*{inner}\s*=\s*"([^"]*)"', section, re.M)
        return m.group(1) if m else ""

    classifiers = re.search(r'^classifiers\s*=\s*\[([^\]]*)\]', section, re.M)
    version = re.search(r'__version__\s*=\s*"([^"]+)"',
                        (ROOT / PACKAGE / "_version.py").read_text(encoding="utf-8")).group(1)
    return {"name": field("name"), "version": version, "summary": field("description"),
            "requires_python": field("requires-python"), "readme": field("readme"),
            "license": table("license", "text"), "author": table("authors", "name"),
            "classifiers": re.findall(r'"([^"]+)"', classifiers.group(1)) if classifiers else []}


def _license_text():
    """LICENSE of the checkout, or of the sdist this is built from."""
    for path in (ROOT / "LICENSE", ROOT.parent / "LICENSE"):
        if path.is_file():
            return path.read_bytes()
    return None


def _metadata(p):
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}",
             f"Summary: {p['summary']}"]
    if p["requires_python"]:
        lines.append(f"Requires-Python: {p['requires_python']}")
    if p["author"]:
        lines.append(f"Author: {p['author']}")
    if p["license"]:
        lines.append(f"License: {p['license']}")
    lines += [f"Classifier: {c}" for c in p["classifiers"]]
    if _license_text() is not None:
        lines.append("License-File: LICENSE")
    body = ""
    if p["readme"] and (ROOT / p["readme"]).is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / p["readme"]).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _platform_of(path):
    """The wheel platform tag of a library file, from its header."""
    data = Path(path).read_bytes()[:4096]
    if data[:4] == b"\x7fELF":
        machine = struct.unpack_from("<H", data, 18)[0]
        tags = {0x3E: "linux_x86_64", 0x03: "linux_i686", 0xB7: "linux_aarch64"}
    elif data[:2] == b"MZ":
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        machine = struct.unpack_from("<H", data, pe + 4)[0]
        tags = {0x14C: "win32", 0x8664: "win_amd64"}
    else:
        raise ValueError(f"{path}: neither an ELF nor a PE file")
    if machine not in tags:
        raise ValueError(f"{path}: a machine (0x{machine:x}) no wheel is made for")
    return tags[machine]


def _library(library=None, platform=None):
    """(library file or None, platform tag or None) of the wheel."""
    if library is None:
        library = os.environ.get("QUELMARN_WHEEL_LIBRARY")
    if platform is None:
        platform = os.environ.get("QUELMARN_WHEEL_PLATFORM") or None
    if library is not None and library.lower() in ("", "none"):
        return None, None
    if library is None:
        builds = [ROOT.parent / "build" / tree / "src" / "libquelmarn.so.1"
                  for tree in ("linux-release", "linux")]
        builds = [b for b in builds if b.is_file()]
        if not builds or not sys.platform.startswith("linux"):
            return None, None
        library = max(builds, key=lambda b: b.stat().st_mtime)
    library = Path(library)
    if not library.is_file():
        raise FileNotFoundError(f"QUELMARN_WHEEL_LIBRARY: no file {library}")
    return library, platform or _platform_of(library)


def _library_member(library, platform):
    name = "quelmarn.dll" if platform.startswith("win") else "libquelmarn.so.1"
    return f"{PACKAGE}/_lib/{name}", library.read_bytes()


def _sources():
    # The modules, and the marker that they carry their types (PEP 561).
    paths = list((ROOT / PACKAGE).rglob("*.py")) + [ROOT / PACKAGE / "py.typed"]
    for path in sorted(paths):
        if "__pycache__" not in path.parts:
            yield path.relative_to(ROOT).as_posix(), path.read_bytes()


def _stamp():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return time.gmtime(max(epoch, 315532800))[:6]


def _write_wheel(directory, files, p, platform=None):
    dist_info = f"{p['name']}-{p['version']}.dist-info"
    tag = f"py3-none-{platform or 'any'}"
    purelib = "false" if platform else "true"
    files = list(files) + [
        (f"{dist_info}/METADATA", _metadata(p).encode("utf-8")),
        (f"{dist_info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: quelmarn_build\n"
                               f"Root-Is-Purelib: {purelib}\nTag: {tag}\n".encode()),
        (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode()),
    ]
    if _license_text() is not None:
        files.append((f"{dist_info}/LICENSE", _license_text()))
    record = []
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    filename = f"{p['name']}-{p['version']}-{tag}.whl"
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=_stamp())
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = 0o755 if "/_lib/" in name else 0o644
            info.external_attr = (0o100000 | mode) << 16
            wheel.writestr(info, data)
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    p = _project()
    dist_info = Path(metadata_directory) / f"{p['name']}-{p['version']}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(p), encoding="utf-8")
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None,
                library=None, platform=None):
    library, platform = _library(library, platform)
    files = list(_sources())
    if library is not None:
        files.append(_library_member(library, platform))
    return _write_wheel(wheel_directory, files, _project(), platform)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file that puts this folder on sys.path.
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", f"{ROOT}\n".encode())],
                        _project())


def build_sdist(sdist_directory, config_settings=None):
    p = _project()
    base = f"{p['name']}-{p['version']}"
    members = [("pyproject.toml", (ROOT / "pyproject.toml").read_bytes()),
               ("build_backend/quelmarn_build.py", Path(__file__).read_bytes()),
               ("PKG-INFO", _metadata(p).encode("utf-8"))]
    if p["readme"] and (ROOT / p["readme"]).is_file():
        members.append((p["readme"], (ROOT / p["readme"]).read_bytes()))
    if _license_text() is not None:
        members.append(("LICENSE", _license_text()))
    members += list(_sources())
    filename = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size = len(data)
            info.mtime = calendar.timegm(_stamp() + (0, 0, 0))
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return filename


def main():
    parser = argparse.ArgumentParser(description="Builds the quelmarn wheel of a library.")
    parser.add_argument("--library", required=True, help="libquelmarn.so.1 or quelmarn.dll")
    parser.add_argument("--platform", help="the platform tag (read from the file if not given)")
    parser.add_argument("--out", required=True, help="the folder the wheel goes into")
    args = parser.parse_args()
    Path(args.out).mkdir(parents=True, exist_ok=True)
    print(Path(args.out) / build_wheel(args.out, library=args.library, platform=args.platform))


if __name__ == "__main__":
    main()
