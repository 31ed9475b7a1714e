"""Fixtures of the package's tests, which run against a built library
(QUELMARN_LIBRARY, set by the test runner) on loopback addresses of their
own."""
import os
import pathlib
from typing import Callable, Tuple

import sys

import pytest

# endpoint(i) -> (address, port)
Endpoint = Callable[..., Tuple[str, int]]

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import qm_ports  # noqa: E402  (the test ports of the C tests' pool)


def fnv1a(text: str) -> int:
    h = 2166136261
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return h


@pytest.fixture
def endpoint(request: pytest.FixtureRequest) -> Endpoint:
    """endpoint(i): a loopback address of this test's own, salted by the
    build tree, and a port from the pool every test process on the machine
    shares (as the C tests' TestAddress and TestPort)."""
    salt = os.environ.get("QM_TEST_SALT", "")
    key = request.node.nodeid
    request.addfinalizer(lambda: qm_ports.release(key))

    def make(index: int = 0) -> Tuple[str, int]:
        h = fnv1a(f"{request.node.nodeid}/{salt}/{index}")
        address = f"127.{100 + (h >> 24) % 128}.{1 + (h >> 16 & 0xFF) % 254}.{1 + (h & 0xFFFF) % 254}"
        assert 0 <= index < qm_ports.BLOCK_PORTS // 2
        return address, qm_ports.block_base(key) + 2 * index

    return make


@pytest.fixture
def source_dir() -> pathlib.Path:
    return SOURCE_DIR
