"""The FTP session. Against a real server only inside the network namespace
that tests/ftp/sandbox.py makes (it starts vsftpd there and names it in
QM_FTP_VSFTPD); outside it, only what needs no server."""
import io
import os
import pathlib

import pytest

import quelmarn
from quelmarn import ftp

from conftest import Endpoint

SERVER = os.environ.get("QM_FTP_VSFTPD", "")
ROOT = os.environ.get("QM_FTP_VSFTPD_ROOT", "")
needs_server = pytest.mark.skipif(
    not SERVER, reason=os.environ.get("QM_FTP_SKIP", "not run inside tests/ftp/sandbox.py"))


def test_no_server_listening_is_a_connect_failure(endpoint: Endpoint) -> None:
    host, _ = endpoint()  # an address of this test's own: nothing listens on its port 21
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        ftp.Session(host, "anonymous", "qm@example.invalid")
    error = caught.value
    assert (error.code, error.family, error.name) == (-21, "ftp", "QM_FTP_ERR_CONNECT_FAILED")
    assert error.text == ftp.error_text(-21) and error.meaning


@needs_server
def test_a_session_round_trip(tmp_path: pathlib.Path) -> None:
    content = bytes(range(256)) * 4096 + b"\r\n\n\r last line"  # line ends must survive
    local = tmp_path / "upload.bin"
    local.write_bytes(content)
    with ftp.Session(SERVER, "anonymous", "qm@example.invalid") as session:
        assert session.cwd() == "/"
        session.cd("pub")
        assert session.cwd() == "/pub"
        session.mkdir("日志")  # a GB2312 name
        session.cd("日志")
        done = session.upload(local, "data.bin", timeout=60)
        assert done.state == ftp.SUCCEEDED and done.percent == 100
        session.rename("data.bin", "renamed.bin")
        assert "renamed.bin" in session.listing()
        back = tmp_path / "download.bin"
        session.download("renamed.bin", back, block_kb=64, timeout=60)
        assert back.read_bytes() == content
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            session.delete("no such file")
        assert caught.value.code == quelmarn.codes.QM_FTP_REPLY_550 and caught.value.family == "ftp"
        session.delete("renamed.bin")
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            session.cd("x\r\nDELE y")  # a line end never reaches the wire
        assert caught.value.code == quelmarn.codes.QM_FTP_REPLY_500
        session.cdup()
        session.rmdir("日志")
    assert "日志".encode("gbk") not in os.listdir(os.fsencode(os.path.join(ROOT, "pub")))


@needs_server
def test_the_readme_example_runs_as_written() -> None:
    import readme
    readme.check("FTP with file objects", SERVER)


@needs_server
def test_file_objects_both_ways_and_an_empty_one_refused() -> None:
    content = os.urandom(200_000) + b"\r\n\n\r"
    with ftp.Session(SERVER, "anonymous", "qm@example.invalid") as session:
        session.cd("pub")
        done = session.store("object.bin", io.BytesIO(content), timeout=60)
        assert done.state == ftp.SUCCEEDED and done.percent == 100
        back = io.BytesIO()
        session.retrieve("object.bin", back, timeout=60)
        assert back.getvalue() == content
        with pytest.raises(ValueError):
            session.store("empty.bin", io.BytesIO(b""))
        with pytest.raises(TypeError):
            session.retrieve("object.bin", "not a file")  # type: ignore[arg-type]
        with pytest.raises(FileNotFoundError):
            session.retrieve("no such file", io.BytesIO(), timeout=60)
        session.delete("object.bin")
    assert not os.path.exists(os.path.join(ROOT, "pub", "object.bin"))
    assert not os.path.exists(os.path.join(ROOT, "pub", "empty.bin"))


PYFTPD = os.environ.get("QM_FTP_PYFTPD", "")
PYFTPD_ROOT = os.environ.get("QM_FTP_PYFTPD_ROOT", "")
PYFTPD_USER = os.environ.get("QM_FTP_PYFTPD_USER", "")
PYFTPD_PASSWORD = os.environ.get("QM_FTP_PYFTPD_PASSWORD", "")


@needs_server
def test_a_passive_session_on_a_high_port_resumes_and_keeps_the_servers_words(tmp_path: pathlib.Path) -> None:
    content = os.urandom(300000)
    with open(os.path.join(PYFTPD_ROOT, "py.bin"), "wb") as f:
        f.write(content)
    part = tmp_path / "py.bin"
    part.write_bytes(content[:100001])
    with ftp.Session(PYFTPD, PYFTPD_USER, PYFTPD_PASSWORD, port=2121, passive=True) as session:
        done = session.resume_download("py.bin", part, timeout=60)
        assert done.state == ftp.SUCCEEDED and done.percent == 100
        assert part.read_bytes() == content
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            session.delete("no such file")
        assert caught.value.code == -550
        assert caught.value.reply.startswith("550 ") and caught.value.reply.endswith("\r\n")
        assert session.last_reply() == caught.value.reply


@needs_server
def test_a_refused_login_carries_the_servers_words() -> None:
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        ftp.Session(SERVER, "somebody", "pw", passive=True)
    assert caught.value.code == -530 and caught.value.reply.startswith("530 ")


@needs_server
@pytest.mark.asyncio
async def test_an_async_session_awaits_its_transfers(tmp_path: pathlib.Path) -> None:
    import asyncio

    import quelmarn.aio

    content = os.urandom(150_000)
    local = tmp_path / "async.bin"
    local.write_bytes(content)
    session = await quelmarn.aio.FtpSession.connect(SERVER, "anonymous", "qm@example.invalid")
    async with session:
        await session.cd("pub")
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)  # once every turn of the loop

        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0)  # the ticker has started
        before = ticks
        done = await session.upload(local, "async.bin", timeout=60)
        ticker.cancel()
        # However quick the upload, awaiting it gave the loop turns of its own.
        assert done.state == ftp.SUCCEEDED and ticks > before
        copy = io.BytesIO()
        await session.retrieve("async.bin", copy, timeout=60)
        assert copy.getvalue() == content
        assert "async.bin" in await session.listing()
        await session.delete("async.bin")
    assert session.closed
