"""What the datagram channel and the FTP session share: a transfer runs in
the library's worker, the host polls its status, and the final state is
reported once (the query that reads it resets the record)."""
import time
from typing import Any, Optional

from . import ffi
from ._util import Deadline, Resource, seconds

# Seconds between two looks at a running transfer.
INTERVAL = 0.02


class TransferWaiter(Resource):
    """Base of a session class that defines status() and sets
    self._transfer (the export that started the transfer) and self._final
    (the final status, once a status() call has read it). The class names
    its family's states and query export."""

    _IDLE: int = 0
    _SUCCEEDED: int = 0
    _QUERY: str = ""
    _transfer: Optional[str] = None
    _final: Any = None

    def status(self) -> Any:
        raise NotImplementedError

    def _keep_final(self, status: Any) -> Any:
        """Called by status(): a final state is reported once, so it is
        kept for wait()."""
        if self._transfer and not status.running and status.state != self._IDLE:
            self._final = status
        return status

    def wait(self, timeout: Optional[float] = None) -> Any:
        """Waits for the running transfer: its final status when it
        succeeded; QuelmarnError with the state or code that ended it
        otherwise; TimeoutError (the transfer goes on) after timeout
        seconds (None: until it ends). Ctrl-C ends the wait at once and
        leaves the transfer running (halt() stops it)."""
        deadline = Deadline(seconds(timeout))
        export = self._transfer or self._QUERY
        while True:
            status = self.status()
            if not status.running:
                # Idle: the final state was already read by status(), or
                # nothing was started.
                final = self._final if status.state == self._IDLE and self._final else status
                self._transfer = self._final = None
                if final.state in (self._SUCCEEDED, self._IDLE):
                    return final
                raise ffi.error(export, final.state)
            if deadline.passed():
                raise TimeoutError(f"the transfer is still running ({status.percent}%)")
            time.sleep(deadline.slice(INTERVAL))
