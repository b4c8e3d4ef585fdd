"""Drives the real page in the real engine: an Xvfb of its own, WebKitWebDriver, and the test host
(the application shell with the compiled-in page files and bridge, commands scripted over a control
socket). Run with /usr/bin/python3; needs python3-selenium, webkit2gtk-driver and xvfb.

Environment: VELMORA_TEST_HOST (the host executable, required), VELMORA_PAGE_OUT (where screenshots
go; default a temporary folder)."""

import copy
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zlib

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from xvfb import Xvfb  # noqa: E402

PAGE = "app://localhost/index.html"

# selenium 4.8 warns about its own WebKitGTK defaults.
warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"selenium\..*")

# The thirteen commands the page may call; each is reset to answer null before a test.
COMMANDS = (
    "snapshot", "obs_add", "obs_turn_on", "set_obs_auto", "download_adb", "copy_text", "reveal_log",
    "replace_legacy", "set_autostart", "autostart_enabled", "update_check", "update_status", "update_install",
)


# --- records as the program sends them -----------------------------------------------------------

def obs_view(state="connected", version="29.0.2", message=None, auto=False):
    return {"state": state, "version": version, "message": message, "auto": auto}


def phone(number=1, serial=None, model="Pixel 7", kind="android", battery=80, state="linked", url=None,
          message=None, obs=None):
    if serial is None:
        serial = f"SERIAL{number}"
    if url is None and state == "linked" and number:
        url = f"http://127.0.0.1:{8555 + 10 * (number - 1)}/"
    return {"serial": serial, "phone": number, "model": model, "kind": kind, "battery": battery, "url": url,
            "state": state, "message": message, "obs": obs}


def snapshot(**fields):
    s = {
        "adb_state": "ready", "adb_path": "/usr/bin/adb", "adb_error": None, "iphone_state": "ready",
        "legacy_running": False, "legacy_autostart": False, "phones": [], "activity": [],
        "log_file": "/home/user/.local/share/velmora/velmora-desktop.log", "system": "linux",
        "obs": obs_view("closed", None),
    }
    s.update(copy.deepcopy(fields))
    return s


def update_view(state="idle", current="0.1.1", version=None, percent=None, error=None):
    return {"state": state, "current": current, "version": version, "percent": percent, "error": error}


# --- waiting ---------------------------------------------------------------------------------------

def wait_for(condition, timeout=10.0, what="condition"):
    """Polls until condition() is truthy and returns it; fails the test after the timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = condition()
        except Exception as e:  # the page may be between documents
            last = e
        else:
            if last:
                return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
        time.sleep(0.02)


# --- PNG reading (no imaging library in the test environment) -----------------------------------

def read_png(data):
    """Decodes an 8-bit RGB or RGBA non-interlaced PNG into (width, height, rows of RGBA tuples)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and kind in (2, 6) and interlace == 0, "unsupported PNG"
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 4 if kind == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


# --- the host ---------------------------------------------------------------------------------------

class Host:
    """One Xvfb, one WebKitWebDriver session and one test host; the page is reloaded per test."""

    def __init__(self, dark=False):
        exe = os.environ.get("VELMORA_TEST_HOST")
        if not exe or not os.access(exe, os.X_OK):
            raise unittest.SkipTest("VELMORA_TEST_HOST does not name the built test host")
        self.dir = tempfile.mkdtemp(prefix="velmora-page-")
        self.control_path = os.path.join(self.dir, "control")
        self.calls_path = os.path.join(self.dir, "calls")
        open(self.calls_path, "w").close()
        self.xvfb = None
        self.driver = None
        self.control = None
        self._env = dict(os.environ)
        try:
            self._start(exe, dark)
        except BaseException:
            self.close()
            raise

    def _start(self, exe, dark):
        self.xvfb = Xvfb("-noreset")
        # WebKitWebDriver and the host it launches inherit this environment.
        os.environ["DISPLAY"] = self.xvfb.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
        os.environ["GTK_THEME"] = "Adwaita:dark" if dark else "Adwaita"
        os.environ.pop("WAYLAND_DISPLAY", None)
        opts = Options()
        opts.binary_location = exe
        opts.set_capability("browserName", "Velmora for OBS")
        for arg in ("--automation", "--control", self.control_path, "--calls", self.calls_path):
            opts.add_argument(arg)
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=opts)
        self.driver.set_script_timeout(20)
        wait_for(lambda: os.path.exists(self.control_path), what="the host's control socket")
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.settimeout(20)
        self.control.connect(self.control_path)
        self._reader = self.control.makefile("r")
        self._calls_seen = 0
        self._focus_window()

    def _focus_window(self):
        # Xvfb has no window manager to give the window the keyboard; without it the page never
        # has the focus, and keyboard-only styles (the focus ring) never apply.
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "Velmora for OBS",
                        "windowfocus", "--sync"], check=True, timeout=15,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.js("return document.hasFocus()"), what="the window to have the focus")

    def close(self):
        if self.control:
            self.control.close()
            self.control = None
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self.xvfb:
            self.xvfb.stop(5)
            self.xvfb = None
        os.environ.clear()
        os.environ.update(self._env)
        shutil.rmtree(self.dir, ignore_errors=True)

    # Control messages are applied on the host's main thread in the order sent.
    def send(self, message):
        self.control.sendall((json.dumps(message) + "\n").encode())
        reply = self._reader.readline()
        if not reply.startswith("ok") and not reply.startswith("{"):
            raise AssertionError(f"host refused {message!r}: {reply!r}")
        return reply

    def answer(self, command, result=None):
        self.send({"command": command, "result": result})

    def reject(self, command, text):
        self.send({"command": command, "error": text})

    def release(self, command):
        """Lets a held command answer."""
        self.send({"release": command})

    def emit(self, event, payload):
        self.send({"event": event, "payload": payload})

    def calls(self, command=None):
        """The page's calls since the last load, as (name, args), oldest first."""
        with open(self.calls_path) as f:
            lines = f.read().splitlines()[self._calls_seen:]
        out = [(c["command"], c["args"]) for c in map(json.loads, lines)]
        return [c for c in out if command is None or c[0] == command]

    def wait_call(self, command, count=1):
        return wait_for(lambda: len(self.calls(command)) >= count and self.calls(command), what=f"a call of {command}")

    def load(self, snap=None, update=None, autostart=False, held=(), **answers):
        """Scripts the start-up replies (every other command answers null unless given as
        name=("error", text) or name=("result", value); the commands in `held` keep their reply
        until released), loads the page afresh and waits until its three start-up calls were made."""
        for name in COMMANDS:
            self.answer(name, None)
        self.answer("snapshot", snap)
        self.answer("update_status", update)
        self.answer("autostart_enabled", autostart)
        for name, (kind, value) in answers.items():
            if kind == "error":
                self.reject(name, value)
            else:
                self.answer(name, value)
        for name in held:
            self.send({"command": name, "result": {"snapshot": snap, "update_status": update}.get(name),
                       "hold": True})
        with open(self.calls_path) as f:
            self._calls_seen = len(f.read().splitlines())
        self.driver.get(PAGE)
        wait_for(lambda: {"update_status", "snapshot", "autostart_enabled"} <= {c[0] for c in self.calls()},
                 what="the page's start-up calls")

    def draw(self, snap):
        """Sends a "state" event and waits until the page has drawn it (the status line and the
        phone list are rewritten on every drawing, so a marker in the log_file-free activity shows it)."""
        marked = copy.deepcopy(snap)
        marker = f"drawn {time.monotonic_ns()}"
        marked["activity"] = list(marked.get("activity", [])) + [marker]
        self.emit("state", marked)
        wait_for(lambda: marker in self.js("return document.getElementById('activity').textContent"),
                 what="the state event to be drawn")

    # Page access.
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def el(self, id):
        return self.driver.find_element("id", id)

    def text(self, id):
        return self.js("return document.getElementById(arguments[0]).textContent", id)

    def html(self, id):
        return self.js("return document.getElementById(arguments[0]).innerHTML", id)

    def hidden(self, id):
        return self.js("return document.getElementById(arguments[0]).hidden", id)

    def disabled(self, id):
        return self.js("return document.getElementById(arguments[0]).disabled", id)

    def style(self, selector, prop, pseudo=None):
        return self.js("return getComputedStyle(document.querySelector(arguments[0]), arguments[2])"
                       ".getPropertyValue(arguments[1])", selector, prop, pseudo)

    def rows(self):
        """The phone rows as dicts of what each shows."""
        return self.js("""
            return Array.from(document.querySelectorAll('#phones > .phone')).map(r => {
              const body = r.children[1];
              const q = (s) => body.querySelector(s);
              return {
                badge: r.children[0].textContent, badgeClass: r.children[0].className,
                name: q('b') ? q('b').textContent : null,
                nameHtml: q('b') ? q('b').innerHTML : null,
                details: q('small') ? q('small').textContent : null,
                url: q('.url code') ? q('.url code').textContent : null,
                copy: q('[data-copy]') ? q('[data-copy]').getAttribute('data-copy') : null,
                message: Array.from(body.querySelectorAll(':scope > .msg')).map(m => m.textContent),
                inobs: Array.from(body.querySelectorAll(':scope > .inobs')).map(c => c.textContent),
                add: Array.from(body.querySelectorAll('[data-add]')).map(b => [b.textContent, b.getAttribute('data-add'), b.className, b.disabled]),
                pill: r.children[2].textContent, pillClass: r.children[2].className,
                cells: r.children.length,
              };
            });""")


class PageTest(unittest.TestCase):
    """A test case on a host shared by its module (see start_module_host)."""

    host = None

    @property
    def h(self):
        return type(self).host


def start_module_host(module_globals, dark=False):
    """Starts one host for a test module; its tests reach it as self.h."""
    host = Host(dark=dark)
    for value in module_globals.values():
        if isinstance(value, type) and issubclass(value, PageTest):
            value.host = host
    return host


def out_dir():
    path = os.environ.get("VELMORA_PAGE_OUT") or os.path.join(tempfile.gettempdir(), "velmora-page-shots")
    os.makedirs(path, exist_ok=True)
    return path
