"""A private X server for a test or a benchmark: Xvfb on a display number it picks itself (-displayfd).

Run with /usr/bin/python3. A script elsewhere in the tree puts this folder first on sys.path and imports it:
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from xvfb import Xvfb
"""

import os
import select
import subprocess
import time

LIMIT = 30.0  # seconds for the server to name its display


class Xvfb:
    """One screen, no TCP; `display` is ":N". Extra arguments (such as "-noreset" or "-br") go to Xvfb as
    they are; `stderr` is where its messages go (by default nowhere)."""

    def __init__(self, *extra, screen="1280x1024x24", stderr=subprocess.DEVNULL):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp", *extra],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        os.close(write)
        number = b""
        deadline = time.monotonic() + LIMIT
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read], [], [], left)[0]:
                    break
                chunk = os.read(read, 64)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self, limit=10):
        """SIGTERM, then SIGKILL once `limit` seconds have passed; nothing when it has already ended."""
        if self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
