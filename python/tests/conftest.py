"""Fixtures of the package's tests, which run against a built library
(QUELMARN_LIBRARY, set by the test runner) on loopback addresses of their
own."""
import os
import pathlib
from typing import Callable, Tuple

import pytest

# endpoint(i) -> (address, port)
Endpoint = Callable[..., Tuple[str, int]]

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def fnv1a(text: str) -> int:
    h = 2166136261
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return h


@pytest.fixture
def endpoint(request: pytest.FixtureRequest) -> Endpoint:
    """endpoint(i): a loopback address and port of this test's own, salted
    by the build tree so that trees can test side by side (as the C tests'
    TestAddress and TestPort)."""
    salt = os.environ.get("QM_TEST_SALT", "")

    def make(index: int = 0) -> Tuple[str, int]:
        h = fnv1a(f"{request.node.nodeid}/{salt}/{index}")
        address = f"127.{100 + (h >> 24) % 128}.{1 + (h >> 16 & 0xFF) % 254}.{1 + (h & 0xFFFF) % 254}"
        port = 10000 + (fnv1a(f"{request.node.nodeid}/{salt}/port") + index * 7919) % 22000
        return address, port

    return make


@pytest.fixture
def source_dir() -> pathlib.Path:
    return SOURCE_DIR
