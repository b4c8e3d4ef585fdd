#!/usr/bin/python3
"""Runs the real OBS Studio for a test: its own Xvfb, a fresh HOME, OBS's WebSocket server on PORT.

Usage: real_obs.py HOME PORT

The caller writes OBS's settings into HOME first. Prints "ready PID" once OBS listens on PORT (or
"failed: why" and exits 1). Then it waits: a line "stop" or the end of stdin (the test went away)
stops OBS with SIGINT (SIGKILL after 15 s), then Xvfb, and prints "stopped".
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from xvfb import Xvfb  # noqa: E402


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def stop(process, sig, limit):
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    home, port = sys.argv[1], int(sys.argv[2])
    xvfb = obs = None
    try:
        try:
            xvfb = Xvfb(screen="1280x720x24", stderr=open(os.path.join(home, "xvfb.log"), "wb"))
        except RuntimeError:
            print("failed: Xvfb gave no display", flush=True)
            return 1
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1")
        env.pop("WAYLAND_DISPLAY", None)
        obs = subprocess.Popen(["obs", "--multi", "--disable-shutdown-check"], cwd=home, env=env,
                               stdin=subprocess.DEVNULL,
                               stdout=open(os.path.join(home, "obs.log"), "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not listening(port):
            if obs.poll() is not None:
                print("failed: OBS exited with %d (see %s/obs.log)" % (obs.returncode, home), flush=True)
                return 1
            if time.monotonic() > deadline:
                print("failed: OBS did not listen on %d within 30 s" % port, flush=True)
                return 1
            time.sleep(0.1)
        print("ready %d" % obs.pid, flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        for line in sys.stdin:
            if line.strip() == "stop":
                break
        return 0
    finally:
        stop(obs, signal.SIGINT, 15)
        if xvfb:
            xvfb.stop(5)
        print("stopped", flush=True)


if __name__ == "__main__":
    sys.exit(main())
