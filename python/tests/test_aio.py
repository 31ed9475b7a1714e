"""quelmarn.aio under pytest-asyncio: blocking calls in the executor while
the loop runs on, transfers awaited by polling, async iteration."""
import asyncio
import pathlib
import time

import pytest

import quelmarn
import quelmarn.aio

from conftest import Endpoint


@pytest.mark.asyncio
async def test_a_message_while_the_loop_runs_on(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    async with quelmarn.aio.Channel(host_a, port_a) as a, \
            quelmarn.aio.Channel(host_b, port_b) as b:
        reading = asyncio.create_task(b.read(timeout=10))
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while not reading.done():
                ticks += 1
                await asyncio.sleep(0.005)

        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0.05)  # the read is waiting; the loop is not
        assert ticks >= 3 and not reading.done()
        await a.send((host_b, port_b), "你好")
        message = await reading
        await ticker
        assert message.text == "你好" and message.sender[1] == port_a
        with pytest.raises(TimeoutError):
            await b.read(timeout=0)
    assert a.closed and b.closed


@pytest.mark.asyncio
async def test_async_iteration_over_messages(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    async with quelmarn.aio.Channel(host_a, port_a) as a, \
            quelmarn.aio.Channel(host_b, port_b) as b:
        async def send_all() -> None:
            for i in range(3):
                await a.send((host_b, port_b), f"m{i}")

        sending = asyncio.create_task(send_all())
        got = []
        async for message in b.messages(timeout=10):
            got.append(message.text)
            if len(got) == 3:
                break
        await sending
        assert got == ["m0", "m1", "m2"]
        assert [m async for m in b.messages(timeout=0)] == []


@pytest.mark.asyncio
async def test_a_file_transfer_is_awaited(endpoint: Endpoint, tmp_path: pathlib.Path) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    content = bytes(range(256)) * 800
    (tmp_path / "source").write_bytes(content)
    async with quelmarn.aio.Channel(host_a, port_a) as a, \
            quelmarn.aio.Channel(host_b, port_b) as b:
        receiving = asyncio.create_task(b.receive_file(tmp_path / "copy", timeout=60))
        await asyncio.sleep(0)
        sent = await a.send_file((host_b, port_b), tmp_path / "source", timeout=60)
        received = await receiving
    assert sent.percent == received.percent == 100
    assert (tmp_path / "copy").read_bytes() == content


@pytest.mark.asyncio
async def test_a_tcp_exchange(endpoint: Endpoint) -> None:
    host, port = endpoint()
    async with quelmarn.aio.TcpServer(host, port) as server:
        with pytest.raises(TimeoutError):
            await server.accept(timeout=0)
        client = await quelmarn.aio.TcpClient.connect(host, port)
        async with client:
            connection = await server.accept(timeout=10)
            await client.send(b"ping")
            assert await connection.recv(timeout=10) == b"ping"
            await connection.send(b"pong")
            assert await client.recv(timeout=10) == b"pong"
        assert await connection.recv(timeout=10) == b""


@pytest.mark.asyncio
async def test_a_cancelled_read_leaves_the_channel_usable(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    async with quelmarn.aio.Channel(host_a, port_a) as a, \
            quelmarn.aio.Channel(host_b, port_b) as b:
        started = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(b.read(timeout=0.5), 0.05)
        assert time.monotonic() - started < 0.4  # the loop did not wait for it
        reading = asyncio.create_task(b.read(timeout=10))
        await a.send((host_b, port_b), b"after")
        assert (await reading).data == b"after"
