"""Finding the library, and installing the package with pip from the source
tree without a package index. Each case runs a fresh interpreter with only
the environment it names."""
import os
import shutil
import subprocess
import sys
import re
import pathlib

import pytest

from conftest import Endpoint

LIBRARY = os.environ.get("QUELMARN_LIBRARY", "")
BUILD_DIR = os.environ.get("QM_BUILD_DIR", "")

pytestmark = pytest.mark.skipif(not (LIBRARY and BUILD_DIR),
                                reason="run by ctest, which names the library and its build")


def loaded_path(cwd: pathlib.Path, **env: object) -> str:
    """library_path of a fresh interpreter whose environment has only
    PATH, HOME and the variables given."""
    base = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}
    base.update({k: str(v) for k, v in env.items()})
    done = subprocess.run([sys.executable, "-c", "from quelmarn import ffi; print(ffi.library_path)"],
                          env=base, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def pip_install(source_dir: pathlib.Path, *where: str, library: str = "none") -> None:
    """pip install ./python; the wheel carries `library` ("none": nothing,
    so that the package looks for an installed library)."""
    env = dict(os.environ, QUELMARN_WHEEL_LIBRARY=library)
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                           "--no-cache-dir", "--disable-pip-version-check", "--quiet", *where,
                           str(source_dir / "python")], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope="module")
def prefix(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The library installed by cmake --install into a prefix of its own."""
    root = tmp_path_factory.mktemp("prefix")
    for component in ("Runtime", "Development"):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(root), "--component",
                        component], check=True, capture_output=True)
    return root


def test_the_environment_variable_comes_first(tmp_path: pathlib.Path, source_dir: pathlib.Path) -> None:
    assert loaded_path(tmp_path, PYTHONPATH=source_dir / "python",
                       QUELMARN_LIBRARY=LIBRARY) == LIBRARY


def test_a_wrong_environment_variable_is_not_passed_over(tmp_path: pathlib.Path, source_dir: pathlib.Path) -> None:
    base = {"PATH": os.environ["PATH"], "PYTHONPATH": str(source_dir / "python"),
            "QUELMARN_LIBRARY": str(tmp_path / "missing.so")}
    done = subprocess.run([sys.executable, "-c", "import quelmarn"], env=base, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode != 0 and "missing.so" in done.stderr


def test_pip_install_into_a_prefix_finds_the_library_installed_there(tmp_path: pathlib.Path, source_dir: pathlib.Path, prefix: pathlib.Path) -> None:
    pip_install(source_dir, "--prefix", str(prefix))
    # <prefix>/lib/pythonX.Y/site-packages, or below <prefix>/local on Debian
    installed = list(prefix.glob("**/quelmarn/ffi.py"))
    assert len(installed) == 1
    found = loaded_path(tmp_path, PYTHONPATH=installed[0].parent.parent)
    assert found == str(prefix / "lib" / "libquelmarn.so.1")


def test_find_library_when_the_loader_knows_the_library(tmp_path: pathlib.Path, source_dir: pathlib.Path, prefix: pathlib.Path) -> None:
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    found = loaded_path(tmp_path, PYTHONPATH=target, LD_LIBRARY_PATH=prefix / "lib")
    assert found == "libquelmarn.so.1"


def test_a_checkout_falls_back_to_its_build_tree(tmp_path: pathlib.Path, source_dir: pathlib.Path) -> None:
    found = pathlib.Path(loaded_path(tmp_path, PYTHONPATH=source_dir / "python"))
    assert found.is_file() and found.is_relative_to(source_dir / "build")


def test_the_installed_package_works(tmp_path: pathlib.Path, source_dir: pathlib.Path) -> None:
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    code = ("import quelmarn; print(quelmarn.__version__, quelmarn.stream_encrypt('Hello', 'key'),"
            " quelmarn.describe('tb', -25)[0])")
    base = {"PATH": os.environ["PATH"], "PYTHONPATH": str(target), "QUELMARN_LIBRARY": LIBRARY}
    done = subprocess.run([sys.executable, "-c", code], env=base, cwd=tmp_path,
                          capture_output=True, text=True, check=True)
    found = re.search(r'__version__ = "(.*)"',
                      (source_dir / "python/quelmarn/_version.py").read_text())
    assert found
    version = found.group(1)
    assert done.stdout.split() == [version, "416527744D", "QM_TB_ERR_BAD_HANDLE"]
    assert sorted(p.name for p in (target / "quelmarn").glob("*.py")) == sorted(
        p.name for p in (source_dir / "python/quelmarn").glob("*.py"))
    assert (target / "quelmarn" / "py.typed").is_file()


def test_a_package_installed_from_the_tree_carries_its_library(tmp_path: pathlib.Path,
                                                               source_dir: pathlib.Path) -> None:
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target), library=LIBRARY)
    carried = target / "quelmarn" / "_lib" / "libquelmarn.so.1"
    assert carried.read_bytes() == pathlib.Path(LIBRARY).read_bytes()
    # Found with no variable set, before the loader's and the prefix's.
    assert loaded_path(tmp_path, PYTHONPATH=target) == str(carried)
    wheel = list(target.glob("quelmarn-*.dist-info/WHEEL"))[0].read_text()
    assert "Tag: py3-none-linux_x86_64" in wheel and "Root-Is-Purelib: false" in wheel


def test_the_not_found_message_names_each_place_once(tmp_path: pathlib.Path,
                                                     source_dir: pathlib.Path) -> None:
    # A copy of the package outside the checkout, with no library anywhere.
    shutil.copytree(source_dir / "python" / "quelmarn", tmp_path / "quelmarn",
                    ignore=shutil.ignore_patterns("_lib", "__pycache__"))
    base = {"PATH": os.environ["PATH"], "PYTHONPATH": str(tmp_path), "LD_LIBRARY_PATH": ""}
    done = subprocess.run([sys.executable, "-c", "import quelmarn"], env=base, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode != 0
    message = done.stderr.strip().splitlines()
    start = next(i for i, line in enumerate(message) if "Tried:" in line)
    tried = [line.strip() for line in message[start + 1:]]
    assert str(tmp_path / "quelmarn" / "_lib" / "libquelmarn.so.1") == tried[0]
    assert len(tried) == len(set(tried)) > 1


def test_a_built_wheel_works_in_a_fresh_venv(tmp_path: pathlib.Path, source_dir: pathlib.Path,
                                             endpoint: Endpoint) -> None:
    backend = source_dir / "python" / "build_backend" / "quelmarn_build.py"
    built = subprocess.run([sys.executable, str(backend), "--library", LIBRARY,
                            "--out", str(tmp_path / "dist")],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert built.endswith("-py3-none-linux_x86_64.whl")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, capture_output=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet",
                    "--disable-pip-version-check", built], check=True, capture_output=True)
    code = ("import quelmarn\n"
            "from quelmarn import ffi\n"
            "print(ffi.library_path)\n"
            "print(quelmarn.stream_encrypt('Hello', 'key'))\n"
            "with quelmarn.Channel(%r, %d) as channel:\n"
            "    try:\n"
            "        channel.read(timeout=0)\n"
            "    except TimeoutError:\n"
            "        print('timed out')\n" % endpoint())
    base = {"PATH": os.environ["PATH"], "HOME": str(tmp_path)}
    done = subprocess.run([python, "-c", code], env=base, cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    path, cipher, outcome = done.stdout.split("\n")[:3]
    assert path.startswith(str(venv)) and path.endswith("quelmarn/_lib/libquelmarn.so.1")
    assert (cipher, outcome) == ("416527744D", "timed out")


def test_the_installed_package_carries_its_licence(tmp_path: pathlib.Path,
                                                  source_dir: pathlib.Path) -> None:
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    dist_info = list(target.glob("quelmarn-*.dist-info"))
    assert len(dist_info) == 1
    metadata = (dist_info[0] / "METADATA").read_text().split("\n\n", 1)[0].splitlines()
    assert "License: MIT" in metadata
    assert "Classifier: License :: OSI Approved :: MIT License" in metadata
    assert (dist_info[0] / "LICENSE").read_bytes() == (source_dir / "LICENSE").read_bytes()
