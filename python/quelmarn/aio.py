"""asyncio over the package: the blocking calls run in the loop's default
executor (one at a time per object, as the library wants), and transfers
are awaited by polling their status from the loop.

    async with quelmarn.aio.Channel("127.0.0.1", 5000) as channel:
        message = await channel.read(timeout=5)
        async for message in channel.messages(timeout=1):
            ...
        await channel.send_file(peer, "data.bin")      # polls; the loop runs on

A cancelled call that was running in the executor goes on there until its
own time-out ends it; the object waits for it before its next call, and
what a cancelled read took (a message, bytes) is what the next read of
the same kind returns: nothing is lost.
"""
import asyncio
import functools
from typing import Any, AsyncIterator, BinaryIO, Callable, Optional, Tuple, TypeVar

from . import ftp, tb, tcp
from ._util import Deadline, PathLike, seconds
from .errors import QuelmarnError
from .text import Text

T = TypeVar("T")
A = TypeVar("A", bound="_Async")
# Seconds between two looks at a running transfer.
POLL = 0.02


class _Async:
    _sync: Any

    def __init__(self) -> None:
        self._lock = asyncio.Lock()
        # A cancelled call still running in the executor: (its function, its future).
        self._straggler: Optional[Tuple[Callable[..., Any], "asyncio.Future[Any]"]] = None

    async def _run(self, function: Callable[..., T], *arguments: Any, **keywords: Any) -> T:
        async with self._lock:
            if self._straggler is not None:
                earlier, future = self._straggler
                try:
                    result = await asyncio.shield(future)
                except asyncio.CancelledError:
                    raise
                except Exception:
                    result = None  # the cancelled call's failure: nobody's now
                else:
                    if earlier == function:
                        self._straggler = None
                        return result  # type: ignore[no-any-return]
                self._straggler = None
            loop = asyncio.get_running_loop()
            future = loop.run_in_executor(None, functools.partial(function, *arguments,
                                                                  **keywords))
            try:
                return await asyncio.shield(future)
            except asyncio.CancelledError:
                self._straggler = (function, future)
                raise

    async def _transfer(self, start: Callable[..., Any], *arguments: Any,
                        timeout: Optional[float] = None) -> Any:
        """Starts a transfer (wait=False) and awaits its end by polling."""
        async with self._lock:
            start(*arguments, wait=False)
            return await self._wait(timeout)

    async def _wait(self, timeout: Optional[float]) -> Any:
        deadline = Deadline(seconds(timeout))
        while True:
            try:
                return self._sync.wait(timeout=0)
            except TimeoutError:
                if deadline.passed():
                    raise
            await asyncio.sleep(deadline.slice(POLL))

    async def wait(self, timeout: Optional[float] = None) -> Any:
        """Awaits the running transfer: its final status, or the error that
        ended it; TimeoutError after timeout seconds (it goes on)."""
        async with self._lock:
            return await self._wait(timeout)

    def status(self) -> Any:
        return self._sync.status()

    async def halt(self) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self._sync.halt)

    async def close(self) -> None:
        async with self._lock:
            if self._straggler is not None:
                # Its end, whatever it was, before the handle goes.
                await asyncio.wait([self._straggler[1]])
                self._straggler = None
            await asyncio.get_running_loop().run_in_executor(None, self._sync.close)

    @property
    def closed(self) -> bool:
        return bool(self._sync.closed)

    async def __aenter__(self: A) -> A:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<quelmarn.aio over {self._sync!r}>"


class Channel(_Async):
    """quelmarn.Channel, awaitable. Takes the same arguments."""

    def __init__(self, host: str, port: int, **settings: Any) -> None:
        super().__init__()
        self._sync = tb.Channel(host, port, **settings)

    async def send(self, peer: tb.Peer, data: Text) -> None:
        await self._run(self._sync.send, peer, data)

    async def read(self, timeout: Optional[float] = None) -> tb.Message:
        message: tb.Message = await self._run(self._sync.read, timeout)
        return message

    async def messages(self, timeout: Optional[float] = None) -> AsyncIterator[tb.Message]:
        """The messages as they come, until none comes within timeout
        seconds of the last (None: without end)."""
        while True:
            try:
                message = await self.read(timeout)
            except TimeoutError as error:
                if isinstance(error, QuelmarnError):
                    raise
                return
            yield message

    async def send_file(self, peer: tb.Peer, path: PathLike,
                        timeout: Optional[float] = None) -> tb.Status:
        status: tb.Status = await self._transfer(self._sync.send_file, peer, path,
                                                 timeout=timeout)
        return status

    async def receive_file(self, path: PathLike, timeout: Optional[float] = None) -> tb.Status:
        status: tb.Status = await self._transfer(self._sync.receive_file, path, timeout=timeout)
        return status


class Connection:
    """An accepted connection of an aio TcpServer."""

    def __init__(self, server: "TcpServer", connection: tcp.Connection) -> None:
        self.server = server
        self.connection = connection
        self.peer = connection.peer

    async def recv(self, size: int = tcp.READ_ROOM, timeout: Optional[float] = None) -> bytes:
        data: bytes = await self.server._run(self.connection.recv, size, timeout)
        return data

    async def send(self, data: Text) -> int:
        count: int = await self.server._run(self.connection.send, data)
        return count

    async def close(self) -> None:
        await self.server._run(self.connection.close)

    async def __aenter__(self) -> "Connection":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


class TcpServer(_Async):
    """quelmarn.TcpServer, awaitable."""

    def __init__(self, host: str, port: int, **settings: Any) -> None:
        super().__init__()
        self._sync = tcp.Server(host, port, **settings)

    async def accept(self, timeout: Optional[float] = None) -> Connection:
        # Polled from the loop: the library's accept does not block.
        deadline = Deadline(seconds(timeout))
        while True:
            try:
                return Connection(self, self._sync.accept(timeout=0))
            except TimeoutError:
                if deadline.passed():
                    raise
            await asyncio.sleep(deadline.slice(0.01))


class TcpClient(_Async):
    """quelmarn.TcpClient, awaitable; connect with `await TcpClient.connect(...)`."""

    def __init__(self, client: tcp.Client) -> None:
        super().__init__()
        self._sync = client

    @classmethod
    async def connect(cls, host: str, port: int, **settings: Any) -> "TcpClient":
        loop = asyncio.get_running_loop()
        client = await loop.run_in_executor(None, functools.partial(tcp.Client, host, port,
                                                                    **settings))
        return cls(client)

    async def send(self, data: Text) -> int:
        count: int = await self._run(self._sync.send, data)
        return count

    async def recv(self, size: int = tcp.READ_ROOM, timeout: Optional[float] = None) -> bytes:
        data: bytes = await self._run(self._sync.recv, size, timeout)
        return data


class FtpSession(_Async):
    """quelmarn.FtpSession, awaitable; log in with `await FtpSession.connect(...)`.
    Commands run in the executor, transfers are polled."""

    def __init__(self, session: ftp.Session) -> None:
        super().__init__()
        self._sync = session

    @classmethod
    async def connect(cls, host: str, user: str, password: str,
                      **settings: Any) -> "FtpSession":
        loop = asyncio.get_running_loop()
        session = await loop.run_in_executor(None, functools.partial(
            ftp.Session, host, user, password, **settings))
        return cls(session)

    async def command(self, name: str, *arguments: Any) -> Any:
        """Any method of the session: await ftp.command("cd", "pub")."""
        return await self._run(getattr(self._sync, name), *arguments)

    async def cwd(self) -> str:
        directory: str = await self._run(self._sync.cwd)
        return directory

    async def cd(self, directory: str) -> None:
        await self._run(self._sync.cd, directory)

    async def listing(self) -> str:
        text: str = await self._run(self._sync.listing)
        return text

    async def delete(self, name: str) -> None:
        await self._run(self._sync.delete, name)

    async def download(self, remote: str, local: PathLike,
                       timeout: Optional[float] = None) -> ftp.Status:
        status: ftp.Status = await self._transfer(self._sync.download, remote, local,
                                                  timeout=timeout)
        return status

    async def upload(self, local: PathLike, remote: str,
                     timeout: Optional[float] = None) -> ftp.Status:
        status: ftp.Status = await self._transfer(self._sync.upload, local, remote,
                                                  timeout=timeout)
        return status

    async def retrieve(self, remote: str, fileobj: BinaryIO,
                       timeout: Optional[float] = None) -> ftp.Status:
        status: ftp.Status = await self._run(self._sync.retrieve, remote, fileobj,
                                             timeout=timeout)
        return status

    async def store(self, remote: str, fileobj: BinaryIO,
                    timeout: Optional[float] = None) -> ftp.Status:
        status: ftp.Status = await self._run(self._sync.store, remote, fileobj, timeout=timeout)
        return status


async def run(function: Callable[..., T], *arguments: Any) -> T:
    """Any blocking function of the package, in the loop's executor."""
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(function, *arguments))
