"""The README's examples run as written (on an address of the test's own),
and print what their comments say. The FTP example runs in test_ftp, beside
its server."""
import pytest

import readme
from conftest import Endpoint

LOCAL = ["A message pair over datagram channels", "A file over a channel",
         "A TCP server loop and a client", "Ciphers and conversions", "asyncio"]


def test_every_example_is_run_by_a_test() -> None:
    assert set(readme.examples()) == set(LOCAL) | {"FTP with file objects"}


@pytest.mark.parametrize("heading", LOCAL)
def test_the_example_runs_as_written(heading: str, endpoint: Endpoint) -> None:
    readme.check(heading, endpoint()[0])
