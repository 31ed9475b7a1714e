"""The README's examples, as its reader runs them: each python block under
its heading, run in a fresh interpreter, and what it prints compared with
the comments of its print lines."""
import ast
import os
import pathlib
import re
import subprocess
import sys
from typing import Dict, List, Tuple

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
ADDRESS = "127.0.0.1"


def examples() -> Dict[str, str]:
    """{heading: code} of every python block."""
    found: Dict[str, str] = {}
    heading = ""
    text = README.read_text(encoding="utf-8")
    for m in re.finditer(r"^## ([^\n]+)$|^```python\n(.*?)^```", text, flags=re.M | re.S):
        if m.group(1):
            heading = m.group(1).strip()
        else:
            found[heading] = m.group(2)
    return found


def expected_lines(code: str) -> List[str]:
    """The comments of the print lines, in order: what each prints."""
    out = []
    for line in code.splitlines():
        m = re.match(r"\s*print\(.*\)\s+# (.*)$", line)
        if m:
            out.append(m.group(1).split(", ")[0] if m.group(1).startswith("b'") else m.group(1))
    return out


def run(code: str, address: str, timeout: float = 120) -> Tuple[List[str], str]:
    """Runs an example with its address replaced by the test's own."""
    program = code.replace(ADDRESS, address)
    ast.parse(program)
    env = dict(os.environ, PYTHONWARNINGS="error::ResourceWarning")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=timeout, env=env, encoding="utf-8")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


def check(heading: str, address: str) -> None:
    code = examples()[heading]
    printed, _ = run(code, address)
    wanted = [w.replace(ADDRESS, address) for w in expected_lines(code)]
    assert len(printed) == len(wanted), (printed, wanted)
    for got, want in zip(printed, wanted):
        assert got == want or got.startswith(want), (got, want)
