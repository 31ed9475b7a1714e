"""What every object of the package shares: argument checks, time-outs in
seconds, waits that Ctrl-C ends at once, and closing (also when an open
object is collected, with a ResourceWarning, as socket does)."""
import os
import threading
import time
import warnings
from typing import Any, Callable, Dict, Optional, TypeVar, Union

# The longest slice a blocking wait spends in the library before Python
# looks at its signals again.
SLICE = 0.1
# How long a poll of a non-blocking export sleeps between looks.
POLL = 0.005

T = TypeVar("T")
PathLike = Union[str, bytes, "os.PathLike[str]"]


def fspath(path: object) -> str:
    """A file path argument as str."""
    if isinstance(path, bytes):
        return os.fsdecode(path)
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"a path must be str or os.PathLike, not {type(path).__name__}")
    result = os.fspath(path)
    return os.fsdecode(result) if isinstance(result, bytes) else result


def integer(value: object, what: str, low: int, high: int) -> int:
    """An int argument from low to high (TypeError, ValueError)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {value}")
    return value


def port(value: object, what: str = "port") -> int:
    return integer(value, what, 0, 65535)


def seconds(value: object, what: str = "timeout", allow_none: bool = True) -> Optional[float]:
    """A time-out in seconds (int or float, 0 or more); None waits without
    end where allow_none."""
    if value is None:
        if allow_none:
            return None
        raise TypeError(f"{what} must be a number of seconds, not None")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"{what} must be 0 or more seconds, not {value!r}")
    return float(value)


def milliseconds(value: object, what: str, low: int = 0, high: int = 2**31 - 1) -> int:
    """A time in seconds as the library's whole milliseconds."""
    s = seconds(value, what, allow_none=False)
    assert s is not None
    ms = int(round(s * 1000))
    if not low <= ms <= high:
        raise ValueError(f"{what} must be from {low / 1000:g} to {high / 1000:g} seconds, "
                         f"not {value!r}")
    return ms


class Deadline:
    """The end of a wait of timeout seconds (None: no end)."""

    def __init__(self, timeout: Optional[float]) -> None:
        self.timeout = timeout
        self._end = None if timeout is None else time.monotonic() + timeout

    def left(self) -> Optional[float]:
        """Seconds left (0 once passed), or None without end."""
        if self._end is None:
            return None
        return max(0.0, self._end - time.monotonic())

    def slice(self, most: float = SLICE) -> float:
        """The next slice to wait: at most `most`, never past the end."""
        left = self.left()
        return most if left is None else min(most, left)

    def passed(self) -> bool:
        left = self.left()
        return left is not None and left <= 0

    def sleep(self) -> None:
        """A short pause between two polls (signals are seen during it)."""
        time.sleep(self.slice(POLL))


def timed_out(what: str, timeout: Optional[float]) -> TimeoutError:
    return TimeoutError(f"{what} within {timeout:g} s" if timeout is not None else what)


def run_blocking(function: Callable[..., T], *arguments: Any,
                 abandoned: Optional[Callable[[T], None]] = None,
                 owner: "Optional[Resource]" = None) -> T:
    """Calls a library function that may block for long and cannot be cut
    into slices. In the main thread it runs in a helper thread while the
    caller waits in slices, so that Ctrl-C raises KeyboardInterrupt at once;
    the call then finishes on its own: its owner waits for it before its
    next call, and `abandoned` gets a result nobody will take (a handle
    to close)."""
    if threading.current_thread() is not threading.main_thread():
        return function(*arguments)
    box: Dict[str, Any] = {}
    lock = threading.Lock()
    # Not Thread.join: a join that an exception interrupts marks the thread
    # as ended although it runs on.
    done = threading.Event()

    def work() -> None:
        from . import ffi
        ffi.without_signals()
        try:
            result = function(*arguments)
        except BaseException as error:  # handed to the caller
            box["error"] = error
            done.set()
            return
        with lock:
            box["value"] = result
            left = box.get("abandoned", False)
        done.set()
        if left and abandoned is not None:
            abandoned(result)

    worker = threading.Thread(target=work, name="quelmarn call", daemon=True)
    worker.start()
    try:
        while not done.wait(SLICE):
            pass
    except BaseException:
        with lock:
            box["abandoned"] = True
            value = box.get("value")
            finished = "value" in box
        if finished and abandoned is not None:
            abandoned(value)  # type: ignore[arg-type]
        if owner is not None:
            owner._pending = done
        raise
    if "error" in box:
        raise box["error"]
    return box["value"]  # type: ignore[no-any-return]


class Resource:
    """An object over a handle of the library: closed by close(), by the
    with statement, or (with a ResourceWarning) when collected open. A call
    on a closed object raises ValueError."""

    _handle: Optional[int] = None
    _pending: Optional[threading.Event] = None  # the end of an interrupted call
    _what = "object"

    @property
    def handle(self) -> Optional[int]:
        """The library's handle, None once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _live(self) -> int:
        """The handle for a call: ValueError when closed; waits for a call
        that an interrupt left running."""
        if self._handle is None:
            raise ValueError(f"I/O on a closed {self._what}")
        self._settle()
        return self._handle

    def _settle(self) -> None:
        pending = self._pending
        if pending is not None:
            while not pending.wait(SLICE):
                pass
            self._pending = None

    def _close_handle(self, handle: int) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Closes the object; a second close does nothing."""
        if self._handle is not None:
            self._settle()
            handle, self._handle = self._handle, None
            self._close_handle(handle)

    def __enter__(self: "R") -> "R":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            warnings.warn(f"unclosed {self!r}", ResourceWarning, stacklevel=2, source=self)
            try:
                self.close()
            except Exception:  # a collector has nobody to tell
                pass


R = TypeVar("R", bound=Resource)
