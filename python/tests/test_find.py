"""Finding the library, and installing the package with pip from the source
tree without a package index. Each case runs a fresh interpreter with only
the environment it names."""
import os
import pathlib
import shutil
import subprocess
import sys
import re

import pytest

LIBRARY = os.environ.get("QUELMARN_LIBRARY", "")
BUILD_DIR = os.environ.get("QM_BUILD_DIR", "")

pytestmark = pytest.mark.skipif(not (LIBRARY and BUILD_DIR),
                                reason="run by ctest, which names the library and its build")


def loaded_path(cwd, **env):
    """library_path of a fresh interpreter whose environment has only
    PATH, HOME and the variables given."""
    base = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}
    base.update({k: str(v) for k, v in env.items()})
    done = subprocess.run([sys.executable, "-c", "from quelmarn import ffi; print(ffi.library_path)"],
                          env=base, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def pip_install(source_dir, *where):
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                           "--no-cache-dir", "--disable-pip-version-check", "--quiet", *where,
                           str(source_dir / "python")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The library installed by cmake --install into a prefix of its own."""
    root = tmp_path_factory.mktemp("prefix")
    for component in ("Runtime", "Development"):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(root), "--component",
                        component], check=True, capture_output=True)
    return root


def test_the_environment_variable_comes_first(tmp_path, source_dir):
    assert loaded_path(tmp_path, PYTHONPATH=source_dir / "python",
                       QUELMARN_LIBRARY=LIBRARY) == LIBRARY


def test_a_wrong_environment_variable_is_not_passed_over(tmp_path, source_dir):
    base = {"PATH": os.environ["PATH"], "PYTHONPATH": str(source_dir / "python"),
            "QUELMARN_LIBRARY": str(tmp_path / "missing.so")}
    done = subprocess.run([sys.executable, "-c", "import quelmarn"], env=base, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode != 0 and "missing.so" in done.stderr


def test_pip_install_into_a_prefix_finds_the_library_installed_there(tmp_path, source_dir, prefix):
    pip_install(source_dir, "--prefix", str(prefix))
    # <prefix>/lib/pythonX.Y/site-packages, or below <prefix>/local on Debian
    installed = list(prefix.glob("**/quelmarn/ffi.py"))
    assert len(installed) == 1
    found = loaded_path(tmp_path, PYTHONPATH=installed[0].parent.parent)
    assert found == str(prefix / "lib" / "libquelmarn.so.1")


def test_find_library_when_the_loader_knows_the_library(tmp_path, source_dir, prefix):
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    found = loaded_path(tmp_path, PYTHONPATH=target, LD_LIBRARY_PATH=prefix / "lib")
    assert found == "libquelmarn.so.1"


def test_a_checkout_falls_back_to_its_build_tree(tmp_path, source_dir):
    found = pathlib.Path(loaded_path(tmp_path, PYTHONPATH=source_dir / "python"))
    assert found.is_file() and found.is_relative_to(source_dir / "build")


def test_the_installed_package_works(tmp_path, source_dir):
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    code = ("import quelmarn; print(quelmarn.__version__, quelmarn.stream_encrypt('Hello', 'key'),"
            " quelmarn.describe('tb', -25)[0])")
    base = {"PATH": os.environ["PATH"], "PYTHONPATH": str(target), "QUELMARN_LIBRARY": LIBRARY}
    done = subprocess.run([sys.executable, "-c", code], env=base, cwd=tmp_path,
                          capture_output=True, text=True, check=True)
    version = re.search(r'__version__ = "(.*)"',
                        (source_dir / "python/quelmarn/_version.py").read_text()).group(1)
    assert done.stdout.split() == [version, "416527744D", "QM_TB_ERR_BAD_HANDLE"]
    assert sorted(p.name for p in (target / "quelmarn").glob("*.py")) == sorted(
        p.name for p in (source_dir / "python/quelmarn").glob("*.py"))


def test_the_installed_package_carries_its_licence(tmp_path, source_dir):
    target = tmp_path / "site"
    pip_install(source_dir, "--target", str(target))
    dist_info = list(target.glob("quelmarn-*.dist-info"))
    assert len(dist_info) == 1
    metadata = (dist_info[0] / "METADATA").read_text().split("\n\n", 1)[0].splitlines()
    assert "License: MIT" in metadata
    assert "Classifier: License :: OSI Approved :: MIT License" in metadata
    assert (dist_info[0] / "LICENSE").read_bytes() == (source_dir / "LICENSE").read_bytes()
