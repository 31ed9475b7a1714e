#!/usr/bin/env python3
"""Checks the artefacts that scripts/release wrote into dist/, as their users
meet them: the Windows zip unpacked and used by hosts under wine, the Debian
packages checked by lintian and unpacked with dpkg-deb -x for hosts built
with pkg-config and find_package.

Usage: check_release.py CHECK --dist DIR --src DIR --work DIR --version V
CHECK is one of the functions named check_* below, without the prefix.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

# The zip's folder of each DLL: its MinGW target, toolchain and PE machine.
ARCHES = {
    "x86": {"mingw": "i686-w64-mingw32", "toolchain": "cmake/toolchain-mingw-i686.cmake",
            "machine": 0x14C},
    "x64": {"mingw": "x86_64-w64-mingw32", "toolchain": "cmake/toolchain-mingw-x86_64.cmake",
            "machine": 0x8664},
}
MINGW = ARCHES["x86"]["mingw"]
ARCH_FILES = {
    "bin/quelmarn.dll", "bin/qm.exe", "lib/quelmarn.def", "lib/libquelmarn.dll.a",
    "lib/quelmarn.lib", "lib/pkgconfig/quelmarn.pc", "lib/cmake/quelmarn/quelmarnConfig.cmake",
    "lib/cmake/quelmarn/quelmarnConfigVersion.cmake", "lib/cmake/quelmarn/quelmarnTargets.cmake",
    "lib/cmake/quelmarn/quelmarnTargets-release.cmake",
}
EXAMPLES = ("ciphers", "datagram_file", "datagram_message", "ftp", "host_identity", "parallel",
            "ping", "plain_tcp", "serial", "tcp_server_client", "text", "udp")
ZIP_FILES = {
    "README.txt", "SHA256SUMS", "LICENSE", "CHANGELOG.md", "include/quelmarn.h",
    "include/quelmarn_version.h", "delphi/quelmarn.pas", "vb6/quelmarn.bas", "vba7/quelmarn.bas",
    "docs/hosts.md",
    "docs/codes.md", "docs/trace-log.md", "docs/packages.md",
} | {f"docs/examples/{e}.c" for e in EXAMPLES} | {
    f"{arch}/{f}" for arch in ARCHES for f in ARCH_FILES}
DEBS = ("libquelmarn1", "libquelmarn-dev", "quelmarn-tools")

failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(cmd, check=True, env=None, **kw):
    cmd = [str(c) for c in cmd]
    print("+", " ".join(cmd), flush=True)
    full_env = None
    if env:
        full_env = dict(os.environ)
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = str(v)
    return subprocess.run(cmd, check=check, env=full_env, text=True, **kw)


def pe_machine(path):
    data = Path(path).read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[pe + 4:pe + 6], "little")


def wine(a, *cmd):
    """Runs a Windows program; its output goes through a file, since wine's
    own processes may keep a pipe open after the program has ended."""
    log = a.work / "wine.log"
    with open(log, "w") as out:
        rc = run([a.src / "tests/wine/run-wine.sh", *cmd], check=False, stdout=out,
                 stderr=subprocess.STDOUT, timeout=120).returncode
    text = log.read_text(errors="replace")
    return subprocess.CompletedProcess(cmd, rc, text, "")


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


# ---- the Windows zip

def unzip(a):
    """The zip's single folder, unpacked into the work folder."""
    name = f"quelmarn-{a.version}-windows"
    archive = a.dist / f"{name}.zip"
    if not expect(archive.is_file(), f"{archive.name} exists"):
        sys.exit(1)
    out = fresh(a.work / "zip")
    with zipfile.ZipFile(archive) as z:
        z.extractall(out)
    return out / name


def def_exports(def_file):
    """(ordinal, export name) of every line of a module definition."""
    result = []
    for raw in def_file.read_text().splitlines():
        line = raw.split(";", 1)[0].strip()
        m = re.match(r"(\S+)\s*(?:=\s*\S+\s*)?@(\d+)$", line)
        if m:
            result.append((int(m.group(2)), m.group(1)))
    return result


def check_zip_contents(a):
    archive = a.dist / f"quelmarn-{a.version}-windows.zip"
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
    tops = {n.split("/", 1)[0] for n in names}
    expect(tops == {f"quelmarn-{a.version}-windows"}, f"one top folder: {sorted(tops)}")
    root = unzip(a)
    files = {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}
    expect(files == ZIP_FILES, f"the expected files (missing {sorted(ZIP_FILES - files)}, "
                               f"extra {sorted(files - ZIP_FILES)})")

    listed = {}
    for line in (root / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(None, 1)
        listed[name.strip()] = digest
    expect(set(listed) == files - {"SHA256SUMS"}, "SHA256SUMS lists every other file")
    bad = [n for n, d in listed.items()
           if (root / n).is_file() and hashlib.sha256((root / n).read_bytes()).hexdigest() != d]
    expect(not bad, f"every checksum matches {bad}")
    sums = run(["sha256sum", "-c", "SHA256SUMS"], check=False, cwd=a.dist, capture_output=True)
    expect(sums.returncode == 0, "dist/SHA256SUMS verifies the zip and the packages")

    for arch, tool in ARCHES.items():
        for binary in ("bin/quelmarn.dll", "bin/qm.exe"):
            path = root / arch / binary
            headers = run([f"{tool['mingw']}-objdump", "-h", path], capture_output=True).stdout
            expect(".debug" not in headers, f"{arch}/{binary} is stripped")
            expect(pe_machine(path) == tool["machine"], f"{arch}/{binary} is built for {arch}")
    readme = (root / "README.txt").read_bytes()
    expect(b"\r\n" in readme and b"\n" not in readme.replace(b"\r\n", b""),
           "README.txt has CR LF line ends")
    expect(a.version.encode() in readme, "README.txt names the version")
    text = readme.decode("ascii")
    for wanted in ("x86\\", "x64\\", "delphi\\quelmarn.pas", "vb6\\quelmarn.bas",
                   "vba7\\quelmarn.bas", "LICENSE"):
        expect(wanted in text, f"README.txt points to {wanted}")
    for source, name in (("LICENSE", "LICENSE"), ("CHANGELOG.md", "CHANGELOG.md"),
                         ("docs/delphi/quelmarn.pas", "delphi/quelmarn.pas"),
                         ("docs/vb6/quelmarn.bas", "vb6/quelmarn.bas"),
                         ("docs/vba7/quelmarn.bas", "vba7/quelmarn.bas"),
                         ("docs/examples/host_identity.c", "docs/examples/host_identity.c")):
        same = (root / name).read_bytes().replace(b"\r\n", b"\n") == \
            (a.src / source).read_bytes().replace(b"\r\n", b"\n")
        expect(same, f"{name} is the source tree's {source}")
    header = (root / "include/quelmarn_version.h").read_text()
    expect(f'#define QUELMARN_VERSION_STRING "{a.version}"' in header, "the header's version")
    # Nothing points back into the build machine.
    for arch in ARCHES:
        for text_file in ("lib/pkgconfig/quelmarn.pc", "lib/cmake/quelmarn/quelmarnTargets.cmake",
                          "lib/cmake/quelmarn/quelmarnTargets-release.cmake"):
            body = (root / arch / text_file).read_text()
            expect(str(a.src) not in body and "/usr/local" not in body,
                   f"{arch}/{text_file} holds no absolute path of the build")
        expect(str(a.src).encode() not in (root / arch / "lib/libquelmarn.dll.a").read_bytes(),
               f"the {arch} MinGW import library holds no build path")
    x86 = def_exports(root / "x86/lib/quelmarn.def")
    x64 = def_exports(root / "x64/lib/quelmarn.def")
    ordinals = [o for o, _ in x86]
    expect(ordinals[:70] == list(range(1, 71)) and len(set(ordinals)) == len(ordinals),
           "x86 quelmarn.def: ordinals 1 to 70, then others, none twice")
    # The same functions at the same ordinals, every name plain on x64, and
    # GetLocalIP's x64 C++ name beside its plain one.
    plain = {o: n.split("@")[0].lstrip("?") for o, n in x86}
    expect(sorted((o, n) for o, n in x64 if not n.startswith("?")) == sorted(plain.items()),
           "x64 quelmarn.def: the x86 functions under their plain names and ordinals")
    expect([(o, n) for o, n in x64 if n.startswith("?")] == [(27, "?GetLocalIP@@YAHPEAD@Z")],
           "x64 quelmarn.def: GetLocalIP's C++ name at its ordinal")


def check_zip_dll_by_name_and_ordinal(a):
    """Each DLL under wine (x86) and wine64 (x64), by a host of its bitness;
    and neither loads into a host of the other bitness."""
    root = unzip(a)
    for arch, tool in ARCHES.items():
        work = fresh(a.work / f"ordinal-host-{arch}")
        inc = "".join(f'{{{o}, "{n}"}},\n' for o, n in def_exports(root / arch / "lib/quelmarn.def"))
        (work / "exports.inc").write_text(inc)
        exe = work / "ordinal_host.exe"
        run([f"{tool['mingw']}-gcc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-I",
             root / "include", "-I", work, a.src / "tests/release/ordinal_host.c", "-o", exe])
        result = wine(a, exe, root / arch / "bin/quelmarn.dll")
        print(result.stdout, result.stderr, sep="")
        expect(result.returncode == 0 and "all ok" in result.stdout,
               f"the {arch} host loaded the zip's {arch} DLL")
        other = "x64" if arch == "x86" else "x86"
        result = wine(a, exe, root / other / "bin/quelmarn.dll")
        expect(result.returncode != 0 and "LoadLibrary" in result.stdout,
               f"the {arch} host cannot load the {other} DLL")


def check_zip_version_resource(a):
    root = unzip(a)
    work = fresh(a.work / "version-resource")
    exe = work / "version_resource.exe"
    run([f"{MINGW}-gcc", "-Wall", "-Werror", a.src / "tests/wine/version_resource.c", "-o", exe,
         "-lversion"])
    for arch in ARCHES:
        for binary, description in (("quelmarn.dll", "quelmarn communication and utility library"),
                                    ("qm.exe", "quelmarn command-line tool")):
            result = wine(a, exe, root / arch / "bin" / binary, a.version, description,
                          "The quelmarn developers")
            print(result.stdout, result.stderr, sep="")
            expect(result.returncode == 0, f"the version resource of {arch}/{binary}")


def check_zip_mingw_hosts(a):
    """Hosts built against the unpacked zip as docs/packages.md says: with
    pkg-config limited to the zip, and with find_package."""
    root = unzip(a)
    for arch, tool in ARCHES.items():
        work = fresh(a.work / f"mingw-hosts-{arch}")
        lib = root / arch / "lib"
        env = {"PKG_CONFIG_LIBDIR": lib / "pkgconfig", "PKG_CONFIG_PATH": None}
        flags = run(["pkg-config", "--cflags", "--libs", "quelmarn"], env=env,
                    capture_output=True).stdout.split()
        pc_host = work / "pc" / "consumer.exe"
        pc_host.parent.mkdir()
        run([f"{tool['mingw']}-gcc", f'-DEXPECTED_VERSION="{a.version}"',
             a.src / "tests/install/consumer.c", *flags, "-o", pc_host])
        # The guide's link line, as written for the zip.
        line_host = work / "line" / "host_identity.exe"
        line_host.parent.mkdir()
        run([f"{tool['mingw']}-gcc", root / "docs/examples/host_identity.c", "-I", root / "include",
             "-L", lib, "-lquelmarn", "-lws2_32", "-o", line_host])
        cmake_dir = work / "cmake"
        run(["cmake", "-S", a.src / "tests/install", "-B", cmake_dir, "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_TOOLCHAIN_FILE={a.src / tool['toolchain']}",
             f"-Dquelmarn_DIR={lib / 'cmake/quelmarn'}"])
        run(["cmake", "--build", cmake_dir])
        for host in (pc_host, cmake_dir / "consumer.exe"):
            shutil.copy(root / arch / "bin/quelmarn.dll", host.parent)
            result = wine(a, host)
            print(result.stdout, result.stderr, sep="")
            expect(result.returncode == 0, f"{arch} {host.parent.name} host runs with the zip's DLL")
        expect(pe_machine(line_host) == tool["machine"], f"{arch} host_identity links as written")


def check_zip_msvc_host(a):
    root = unzip(a)
    tools = {}
    for tool in ("clang", "lld-link", "llvm-dlltool"):
        tools[tool] = shutil.which(tool) or f"{tool}-NOTFOUND"
    for arch in ARCHES:
        result = run([sys.executable, a.src / "tests/msvc/check_msvc_host.py", "--machine", arch,
                      "--clang", tools["clang"], "--lld-link", tools["lld-link"],
                      "--dlltool", tools["llvm-dlltool"], "--lib", root / arch / "lib/quelmarn.lib",
                      "--dll", root / arch / "bin/quelmarn.dll",
                      "--def", root / arch / "lib/quelmarn.def", "--include", root / "include",
                      "--runner", a.src / "tests/wine/run-wine.sh",
                      "--work", a.work / f"msvc-host-{arch}"], check=False)
        expect(result.returncode == 0,
               f"an MSVC host links with the zip's {arch} quelmarn.lib and runs")


def check_zip_qm(a):
    root = unzip(a)
    for arch in ARCHES:
        result = wine(a, root / arch / "bin/qm.exe", "--help")
        expect(result.returncode == 0 and "tb" in result.stdout, f"the zip's {arch} qm.exe starts")


# ---- the Debian packages

def deb(a, package):
    found = sorted(a.dist.glob(f"{package}_{a.version}_*.deb"))
    if not expect(len(found) == 1, f"one {package} package of version {a.version}"):
        sys.exit(1)
    return found[0]


def unpack_debs(a):
    root = fresh(a.work / "deb-root")
    for package in DEBS:
        run(["dpkg-deb", "-x", deb(a, package), root])
    libdirs = [p.parent for p in root.glob("usr/lib/**/libquelmarn.so.1")]
    if not expect(len(libdirs) == 1, "one folder holds libquelmarn.so.1"):
        sys.exit(1)
    return root, libdirs[0]


def check_deb_lintian(a):
    debs = [deb(a, p) for p in DEBS]
    result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", *debs],
                 check=False, capture_output=True)
    print(result.stdout, result.stderr, sep="")
    errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
    expect(result.returncode == 0 and not errors, "lintian finds no error")


def check_deb_contents(a):
    fields = {}
    files = {}
    for package in DEBS:
        path = deb(a, package)
        control = run(["dpkg-deb", "-f", path], capture_output=True).stdout
        fields[package] = dict(re.findall(r"^(\S+): (.*)$", control, re.M))
        listing = run(["dpkg-deb", "-c", path], capture_output=True).stdout
        files[package] = {line.split()[5].lstrip(".") for line in listing.splitlines()
                          if not line.startswith("d")}
    lib = fields["libquelmarn1"]
    expect(lib.get("Version") == a.version and lib.get("Section") == "libs", "libquelmarn1 fields")
    shlibs = run(["dpkg-deb", "--info", deb(a, "libquelmarn1"), "shlibs"],
                 capture_output=True).stdout.strip()
    expect(shlibs == f"libquelmarn 1 libquelmarn1 (= {a.version})", f"shlibs: {shlibs!r}")
    so = {f for f in files["libquelmarn1"] if "/libquelmarn.so" in f}
    expect(any(f.endswith("/libquelmarn.so.1") for f in so) and
           not any(f.endswith("/libquelmarn.so") for f in so), "the library under its soname only")
    dev = files["libquelmarn-dev"]
    for wanted in ("/usr/include/quelmarn.h", "/usr/include/quelmarn_version.h"):
        expect(wanted in dev, f"libquelmarn-dev holds {wanted}")
    for suffix in ("/libquelmarn.so", "/pkgconfig/quelmarn.pc", "/cmake/quelmarn/quelmarnConfig.cmake"):
        expect(any(f.endswith(suffix) for f in dev), f"libquelmarn-dev holds …{suffix}")
    for package in ("libquelmarn-dev", "quelmarn-tools"):
        expect(f"libquelmarn1 (= {a.version})" in fields[package].get("Depends", ""),
               f"{package} depends on libquelmarn1 (= {a.version})")
    expect("/usr/bin/qm" in files["quelmarn-tools"], "quelmarn-tools holds /usr/bin/qm")
    root, libdir = unpack_debs(a)
    dynamic = run(["readelf", "-d", root / "usr/bin/qm"], capture_output=True).stdout
    runpaths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    relative = os.path.relpath(libdir, root / "usr/bin")
    expect(runpaths == ["$ORIGIN/" + relative], f"/usr/bin/qm finds the library beside it: {runpaths}")
    docs = files["libquelmarn-dev"]
    for wanted in ("/usr/share/doc/libquelmarn-dev/README.md",
                   "/usr/share/doc/libquelmarn-dev/packages.md",
                   "/usr/share/doc/libquelmarn-dev/trace-log.md",
                   "/usr/share/doc/libquelmarn-dev/examples/datagram_file.c",
                   "/usr/share/doc/libquelmarn-dev/examples/delphi/quelmarn.pas",
                   "/usr/share/doc/libquelmarn-dev/examples/vb6/quelmarn.bas",
                   "/usr/share/doc/libquelmarn-dev/examples/vba7/quelmarn.bas"):
        expect(wanted in docs, f"libquelmarn-dev holds {wanted}")
    expect("/usr/share/man/man1/qm.1.gz" in files["quelmarn-tools"], "quelmarn-tools holds qm(1)")
    for name in ("quelmarn", "TB_OpenSocket", "GetLocalIP"):
        page = f"/usr/share/man/man3/{name}.3.gz"
        expect(page in docs, f"libquelmarn-dev holds {page}")
    expect("/usr/share/doc/libquelmarn-dev/html/index.html" in docs, "libquelmarn-dev holds the HTML pages")
    shown = run(["man", "--warnings", "-l", root / "usr/share/man/man3/TB_OpenSocket.3.gz"],
                check=False, capture_output=True, env={"MANWIDTH": "80"})
    expect(shown.returncode == 0 and not shown.stderr and "TB_OpenSocket" in shown.stdout,
           f"man -l renders the packaged page without a warning {shown.stderr!r}")


def check_reference_html(a):
    found = sorted(a.dist.glob(f"quelmarn-{a.version}-reference-html.zip"))
    if not expect(len(found) == 1, "one reference-html zip of this version"):
        return
    with zipfile.ZipFile(found[0]) as z:
        names = set(z.namelist())
        expect({"html/index.html", "html/qm.1.html", "html/TB_OpenSocket.3.html"} <= names,
               "the zip holds the index, qm(1) and the section-3 pages")
        index = z.read("html/index.html").decode("utf-8")
        links = set(re.findall(r'href="([^"]+)"', index))
        expect(all("html/" + l in names for l in links) and len(links) == len(names) - 1,
               "the index links every page of the zip")
    sums = (a.dist / "SHA256SUMS").read_text()
    expect(found[0].name in sums, "SHA256SUMS covers the reference zip")


def check_deb_pkgconfig_host(a):
    root, libdir = unpack_debs(a)
    env = {"PKG_CONFIG_LIBDIR": libdir / "pkgconfig", "PKG_CONFIG_PATH": None}
    version = run(["pkg-config", "--modversion", "quelmarn"], env=env, capture_output=True).stdout.strip()
    expect(version == a.version, f"pkg-config --modversion: {version}")
    flags = run(["pkg-config", "--cflags", "--libs", "quelmarn"], env=env,
                capture_output=True).stdout.split()
    outside = [f for f in flags if f[:2] in ("-I", "-L")
               and not os.path.realpath(f[2:]).startswith(str(root.resolve()) + "/")]
    expect(not outside, f"pkg-config points into the unpacked packages {outside}")
    host = a.work / "deb-pc-host"
    run(["cc", f'-DEXPECTED_VERSION="{a.version}"', a.src / "tests/install/consumer.c", *flags,
         "-o", host])
    result = run([host], check=False, env={"LD_LIBRARY_PATH": libdir}, capture_output=True)
    print(result.stdout, result.stderr, sep="")
    expect(result.returncode == 0, "the pkg-config host runs with LD_LIBRARY_PATH")
    # As docs/packages.md says: without the loader's path, a host finds the
    # library through the rpath the link gave it.
    libdir_var = run(["pkg-config", "--variable=libdir", "quelmarn"], env=env,
                     capture_output=True).stdout.strip()
    pinned = a.work / "deb-pc-host-rpath"
    run(["cc", f'-DEXPECTED_VERSION="{a.version}"', a.src / "tests/install/consumer.c", *flags,
         f"-Wl,-rpath,{libdir_var}", "-o", pinned])
    result = run([pinned], check=False, env={"LD_LIBRARY_PATH": None}, capture_output=True)
    print(result.stdout, result.stderr, sep="")
    expect(result.returncode == 0, "the pkg-config host linked with -Wl,-rpath runs as it is")


def check_deb_find_package_host(a):
    root, libdir = unpack_debs(a)
    build = fresh(a.work / "deb-cmake-host")
    run(["cmake", "-S", a.src / "tests/install", "-B", build, "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={root / 'usr'}",
         "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"])
    run(["cmake", "--build", build])
    cache = (build / "CMakeCache.txt").read_text()
    found = re.search(r"^quelmarn_DIR:PATH=(.*)$", cache, re.M)
    expect(found is not None and found.group(1).startswith(str(root)),
           f"find_package took the unpacked package: {found.group(1) if found else None}")
    result = run([build / "consumer"], check=False, capture_output=True)
    print(result.stdout, result.stderr, sep="")
    expect(result.returncode == 0, "the find_package host runs")


def check_deb_qm(a):
    root, libdir = unpack_debs(a)
    result = run([root / "usr/bin/qm", "--help"], check=False, env={"LD_LIBRARY_PATH": None},
                 capture_output=True)
    expect(result.returncode == 0 and "tb" in result.stdout,
           "the packaged qm starts where it is unpacked, without LD_LIBRARY_PATH")


# ---- the Python wheels

def wheels(a):
    return {w.name.rsplit("-", 1)[1][:-4]: w
            for w in sorted(a.dist.glob(f"quelmarn-{a.version}-py3-none-*.whl"))}


def wheel_dll_machine(data):
    """The machine field of a DLL's bytes."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[pe + 4:pe + 6], "little")


def check_wheel_contents(a):
    found = wheels(a)
    expect(sorted(found) == ["linux_x86_64", "win32", "win_amd64"],
           f"wheels for linux_x86_64, win32 and win_amd64 (found {sorted(found)})")
    libraries = {"linux_x86_64": ("libquelmarn.so.1", None), "win32": ("quelmarn.dll", 0x14C),
                 "win_amd64": ("quelmarn.dll", 0x8664)}
    for tag, wheel in found.items():
        with zipfile.ZipFile(wheel) as z:
            names = set(z.namelist())
            name, machine = libraries.get(tag, ("?", None))
            member = f"quelmarn/_lib/{name}"
            if not expect(member in names, f"{wheel.name} carries {member}"):
                continue
            data = z.read(member)
            if machine is None:
                expect(data[:4] == b"\x7fELF" and data[18] == 0x3E, f"{member} is x86-64 ELF")
                expect(b".debug_info" not in data, f"{wheel.name}: its library is stripped")
            else:
                expect(wheel_dll_machine(data) == machine, f"{wheel.name}: its DLL is for {tag}")
            info = z.read(f"quelmarn-{a.version}.dist-info/WHEEL").decode()
            expect(f"Tag: py3-none-{tag}" in info and "Root-Is-Purelib: false" in info,
                   f"{wheel.name}: its WHEEL file names its platform")
            expect({"quelmarn/__init__.py", "quelmarn/py.typed"} <= names,
                   f"{wheel.name} holds the package and its type marker")


def check_wheel_in_a_venv(a):
    wheel = wheels(a).get("linux_x86_64")
    if not expect(wheel is not None, "a linux_x86_64 wheel"):
        return
    venv = fresh(a.work / "venv")
    run([sys.executable, "-m", "venv", venv])
    run([venv / "bin/python", "-m", "pip", "install", "--no-index", "--quiet",
         "--disable-pip-version-check", wheel])
    code = ("import quelmarn; from quelmarn import ffi; "
            "print(ffi.library_path); print(quelmarn.stream_encrypt('Hello', 'key'))")
    result = run([venv / "bin/python", "-c", code], check=False, capture_output=True,
                 env={"QUELMARN_LIBRARY": None, "PYTHONPATH": None}, cwd=a.work)
    print(result.stdout, result.stderr, sep="")
    lines = result.stdout.split("\n")
    expect(result.returncode == 0 and lines[0].startswith(str(venv))
           and lines[1] == "416527744D", "the wheel's package loads its own library in a venv")


def main():
    checks = {name[6:].replace("_", "-"): f for name, f in globals().items()
              if name.startswith("check_")}
    p = argparse.ArgumentParser()
    p.add_argument("check", choices=sorted(checks))
    for name in ("dist", "src", "work"):
        p.add_argument("--" + name, type=lambda s: Path(s).resolve(), required=True)
    p.add_argument("--version", required=True)
    a = p.parse_args()
    a.work = a.work / a.check
    a.work.mkdir(parents=True, exist_ok=True)
    checks[a.check](a)
    print("FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
