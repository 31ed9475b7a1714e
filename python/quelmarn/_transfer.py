"""What the datagram channel and the FTP session share: a transfer runs in
the library's worker, the host polls its status, and the final state is
reported once (the query that reads it resets the record)."""
import time

from . import ffi


class TransferWaiter:
    """Mixed into a session class that defines status() and sets
    self._transfer (the export that started the transfer) and self._final
    (the final Status, once a status() call has read it). The class names
    its family's states and query export."""

    _IDLE = None
    _SUCCEEDED = None
    _QUERY = None

    def _keep_final(self, status):
        """Called by status(): a final state is reported once, so it is
        kept for wait()."""
        if self._transfer and not status.running and status.state != self._IDLE:
            self._final = status
        return status

    def wait(self, timeout=None, interval=0.02):
        """Waits for the running transfer: its final Status when it
        succeeded; QuelmarnError with the state or code that ended it
        otherwise; TimeoutError (the transfer goes on) after timeout
        seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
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
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError(f"the transfer is still running ({status.percent}%)")
            time.sleep(interval)
