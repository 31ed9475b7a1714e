"""Test ports from the pool that every test process on this machine shares
(as TestPort in testenv.cc): a block of BLOCK_PORTS ports belongs to the
process holding a POSIX record lock on the block's file under /tmp. The lock
goes with the process, so a killed test leaves nothing behind."""
import fcntl
import os
from typing import Dict, List, Optional, Tuple

FIRST_PORT = 10000
BLOCK_PORTS = 128
BLOCKS = (32000 - FIRST_PORT) // BLOCK_PORTS
LOCK_DIR = "/tmp/qm-test-ports"

_held: Dict[str, Tuple[int, int]] = {}  # key -> (block, fd)
_last: List[Optional[int]] = [None]


def _try_lock(block: int) -> Optional[int]:
    try:
        os.mkdir(LOCK_DIR, 0o777)
        os.chmod(LOCK_DIR, 0o1777)  # shared by every user's tests
    except FileExistsError:
        pass
    path = os.path.join(LOCK_DIR, "block-%d" % block)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        os.fchmod(fd, 0o666)
    except OSError:
        pass
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
    except OSError:
        os.close(fd)
        return None
    return fd


def block_base(key: str = "process") -> int:
    """The first port of the block that key (a test's name, say) holds in
    this process; taken on first use and held until release(key) or the
    process's end. Ports base to base + BLOCK_PORTS - 1 are the caller's."""
    if key in _held:
        return FIRST_PORT + _held[key][0] * BLOCK_PORTS
    last = _last[0]
    start = (last + 1) if last is not None else os.getpid() % BLOCKS
    for i in range(BLOCKS):
        block = (start + i) % BLOCKS
        fd = _try_lock(block)
        if fd is not None:
            _held[key] = (block, fd)
            _last[0] = block
            return FIRST_PORT + block * BLOCK_PORTS
    raise RuntimeError("no free block of test ports under %s" % LOCK_DIR)


def release(key: str = "process") -> None:
    held = _held.pop(key, None)
    if held is not None:
        os.close(held[1])
