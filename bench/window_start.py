#!/usr/bin/python3
"""Start-up time of the window, against a trivial GTK window started the same way, and the first
opening of the window after a start in the tray.

Usage: /usr/bin/python3 bench/window_start.py [PROGRAM] [--runs N]
       PROGRAM defaults to /work/main/build/velmora-desktop, N to 5.

Each start runs under dbus-run-session on one private Xvfb, with fresh home, data, configuration and
runtime folders and a fake adb that lists no phones. Three times are taken from the spawn:
  mapped  the window with the program's title is mapped (MapNotify on the root window)
  drawn   the window's pixels are no longer one single colour (read back with XGetImage)
  shown   the window first shows what it shows once it has stood still for a second: for the program,
          the page drawn with its first state rather than the document's "Starting…"
The first opening: the program is started with "--hidden" in the session, left until its first pass
is done and a few seconds more, then started a second time without arguments; the times run from that
second start's spawn (it hands over to the first, which builds the page and shows the window).
The X server is watched through libX11 directly: the map is seen as an event, not found by polling, and
reading the pixels back takes a few milliseconds where `import` takes a tenth of a second.
The references, the same size as the program's window and started the same way, are python3-gi scripts:
a GTK window with a label (what any GTK program costs), and a WebKit view of a one-line page (what the
web view itself costs before the program's page does anything). Starts of the three alternate; the
medians are printed with their ratios. Nothing here is a pass or a fail.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_ADB = os.path.join(os.path.dirname(HERE), "tests", "fixtures", "fake-adb")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from xvfb import Xvfb  # noqa: E402

DEFAULT_PROGRAM = "/work/main/build/velmora-desktop"
TITLE = "Velmora for OBS"
GTK_TITLE = "Velmora start reference"
WEBKIT_TITLE = "Velmora start reference with a web view"
LIMIT = 30.0  # seconds allowed for each of: Xvfb up, window mapped, window drawn, process gone
PIXEL_POLL = 0.005

GTK_REFERENCE = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title=%r)
window.set_default_size(460, 640)
window.add(Gtk.Label(label="A trivial window to time against"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
""" % GTK_TITLE

WEBKIT_REFERENCE = """
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title=%r)
window.set_default_size(460, 640)
view = WebKit2.WebView()
view.load_html("<body style='font-family: sans-serif'><h1>Hello</h1><p>A trivial page.</p></body>", "about:blank")
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
""" % WEBKIT_TITLE


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map", MapEvent), ("pad", ctypes.c_long * 24)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(-1).value
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class X11:
    """The display as this benchmark watches it: maps of top-level windows and their pixels."""

    def __init__(self, display):
        lib = self.lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
            [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
        lib.XGetImage.restype = ctypes.POINTER(XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window that goes away between two calls must not end this process (Xlib's default).
        self.on_error = ERROR_HANDLER(lambda dpy, event: 0)
        lib.XSetErrorHandler(self.on_error)
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        lib.XSelectInput(self.dpy, lib.XDefaultRootWindow(self.dpy), SUBSTRUCTURE_NOTIFY_MASK)
        lib.XSync(self.dpy, 0)
        self.fd = lib.XConnectionNumber(self.dpy)

    def name(self, window):
        text = ctypes.c_char_p()
        if not self.lib.XFetchName(self.dpy, window, ctypes.byref(text)) or not text.value:
            return None
        value = text.value.decode(errors="replace")
        self.lib.XFree(text)
        return value

    def drain(self):
        event = XEvent()
        while self.lib.XPending(self.dpy):
            self.lib.XNextEvent(self.dpy, ctypes.byref(event))

    def wait_mapped(self, title, deadline):
        """The top-level window named `title` once it is mapped, or None at the deadline."""
        event = XEvent()
        while True:
            while self.lib.XPending(self.dpy):
                self.lib.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == MAP_NOTIFY and self.name(event.map.window) == title:
                    return event.map.window
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def blank(self, window):
        """True while the window's pixels are all one colour (or cannot be read yet)."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.lib.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                     ctypes.byref(w), ctypes.byref(h), ctypes.byref(border),
                                     ctypes.byref(depth)):
            return True
        image = self.lib.XGetImage(self.dpy, window, 0, 0, w.value, h.value, ALL_PLANES, Z_PIXMAP)
        if not image:
            return True
        try:
            im = image.contents
            if im.bits_per_pixel != 32:
                raise RuntimeError("expected 32 bits per pixel, the server gives %d" % im.bits_per_pixel)
            row = im.width * 4
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            first = data[:4]
            line = first * im.width
            return all(data[r * im.bytes_per_line:r * im.bytes_per_line + row] == line
                       for r in range(im.height))
        finally:
            self.lib.XDestroyImage(image)

    def frame(self, window):
        """The window's pixels as bytes, or None while they cannot be read."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.lib.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                     ctypes.byref(w), ctypes.byref(h), ctypes.byref(border),
                                     ctypes.byref(depth)):
            return None
        image = self.lib.XGetImage(self.dpy, window, 0, 0, w.value, h.value, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            im = image.contents
            return ctypes.string_at(im.data, im.bytes_per_line * im.height)
        finally:
            self.lib.XDestroyImage(image)

    def wait_shown(self, window, deadline, quiet=1.0):
        """The time the window first showed the picture it then kept for `quiet` seconds."""
        first_time, last = None, None
        while time.monotonic() < deadline:
            now = time.monotonic()
            picture = self.frame(window)
            if picture != last:
                first_time, last = now, picture
            elif now - first_time >= quiet:
                return first_time
            time.sleep(PIXEL_POLL)
        return None

    def wait_drawn(self, window, deadline):
        """True once the window shows more than one colour, False at the deadline."""
        while time.monotonic() < deadline:
            if not self.blank(window):
                return True
            time.sleep(PIXEL_POLL)
        return False

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


class Desk:
    """Fresh per-user folders, a fake adb that lists no phones, and the environment to start in. The cache
    folder is shared by all starts: with a cold one each time, Mesa compiles the web view's shaders
    again on every start, which no start but a user's very first pays."""

    def __init__(self, display, cache):
        self.root = tempfile.mkdtemp(prefix="velmora-bench-")
        dirs = {name: os.path.join(self.root, name) for name in ("home", "data", "config", "run", "bin")}
        for d in dirs.values():
            os.makedirs(d)
        os.chmod(dirs["run"], 0o700)
        os.symlink(FAKE_ADB, os.path.join(dirs["bin"], "adb"))
        scenario = {"rules": [{"args": ["devices"], "stdout": "List of devices attached\n\n"}],
                    "fallback": {"exit": 0}}
        with open(os.path.join(dirs["bin"], "adb.scenario.json"), "w") as f:
            json.dump(scenario, f)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "APPIMAGE", "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "HOME": dirs["home"],
            "XDG_DATA_HOME": dirs["data"],
            "XDG_CONFIG_HOME": dirs["config"],
            "XDG_CACHE_HOME": cache,
            "XDG_RUNTIME_DIR": dirs["run"],
            "PATH": dirs["bin"] + ":/usr/bin:/bin",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.root, "no-usbmuxd"),
            "ANDROID_HOME": os.path.join(self.root, "no-sdk"),
            "ANDROID_SDK_ROOT": os.path.join(self.root, "no-sdk"),
            "NO_AT_BRIDGE": "1",
        })

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def stop(proc):
    """Ends the process group the start made (dbus-run-session, its bus, the program and its helpers)."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, LIMIT)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


# Runs in the session of a first opening: starts the program in the tray, says "ready" once its
# first pass is done and it has settled, and on "go" starts it again and says when (CLOCK_MONOTONIC,
# the clock this benchmark reads too).
OPENER = """
import os, subprocess, sys, time
program = sys.argv[1]
first = subprocess.Popen([program, "--hidden"])
log = os.path.join(os.environ["XDG_DATA_HOME"], "velmora", "velmora-desktop.log")
while not os.path.exists(log):
    time.sleep(0.05)
time.sleep(3)
print("ready", flush=True)
sys.stdin.readline()
print(time.monotonic(), flush=True)
subprocess.Popen([program]).wait()
first.wait()
"""


def watch(x, title, start):
    """(mapped, drawn, shown) seconds after `start`, or None when the window did not come in time."""
    window = x.wait_mapped(title, start + LIMIT)
    if window is None:
        return None
    mapped = time.monotonic() - start
    if not x.wait_drawn(window, start + LIMIT):
        return None
    drawn = time.monotonic() - start
    shown = x.wait_shown(window, start + LIMIT)
    if shown is None:
        return None
    return mapped, drawn, shown - start


def time_start(x, argv, title, display, cache, log):
    """(mapped, drawn, shown) seconds from the spawn, or None when the window did not come in time."""
    desk = Desk(display, cache)
    x.drain()
    start = time.monotonic()
    proc = subprocess.Popen(["dbus-run-session", "--", *argv], env=desk.env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        return watch(x, title, start)
    finally:
        stop(proc)
        desk.cleanup()


def time_first_opening(x, program, display, cache, log):
    """(mapped, drawn, shown) seconds from a second start after a start in the tray, or None."""
    desk = Desk(display, cache)
    proc = subprocess.Popen(["dbus-run-session", "--", "/usr/bin/python3", "-c", OPENER, program], env=desk.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, start_new_session=True,
                            text=True)
    try:
        if proc.stdout.readline().strip() != "ready":
            return None
        x.drain()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        start = float(proc.stdout.readline())
        return watch(x, TITLE, start)
    finally:
        stop(proc)
        desk.cleanup()


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = max(1, int(args[i + 1]))
        del args[i:i + 2]
    program = os.path.abspath(args[0] if args else DEFAULT_PROGRAM)
    if not os.access(program, os.X_OK):
        print("no program at " + program + " (build the velmora-desktop target first)", file=sys.stderr)
        return 1

    check = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0'); "
                            "gi.require_version('WebKit2', '4.1'); from gi.repository import Gtk, WebKit2"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
    if check.returncode != 0:
        print("the references need python3-gi, gir1.2-gtk-3.0 and gir1.2-webkit2-4.1 (scripts/install-deps)",
              file=sys.stderr)
        return 1

    subjects = [("GTK window", ["/usr/bin/python3", "-c", GTK_REFERENCE], GTK_TITLE),
                ("WebKit window", ["/usr/bin/python3", "-c", WEBKIT_REFERENCE], WEBKIT_TITLE),
                ("velmora-desktop", [program], TITLE),
                ("first opening", None, TITLE)]
    times = {name: [] for name, _, _ in subjects}
    xvfb = Xvfb("-br")  # a black root, so a fresh window reads blank
    x = X11(xvfb.display)
    log = tempfile.NamedTemporaryFile(prefix="velmora-bench-", suffix=".log", delete=False)
    cache = tempfile.mkdtemp(prefix="velmora-bench-cache-")
    failed = False
    try:
        for run in range(runs):
            for name, argv, title in subjects:
                if argv is None:
                    got = time_first_opening(x, program, xvfb.display, cache, log)
                else:
                    got = time_start(x, argv, title, xvfb.display, cache, log)
                if got is None:
                    print("%s: no drawn window within %.0f s (output in %s)" % (name, LIMIT, log.name),
                          file=sys.stderr)
                    failed = True
                    break
                times[name].append(got)
            if failed:
                break
    finally:
        x.close()
        xvfb.stop()
        log.close()
        shutil.rmtree(cache, ignore_errors=True)
    if failed:
        return 1
    os.unlink(log.name)

    def median(name, k):
        return statistics.median(t[k] for t in times[name])

    print("window start from spawn, median of %d runs (dbus-run-session, Xvfb)" % runs)
    print("  %-22s %9s %9s %9s" % ("", "mapped", "drawn", "shown"))
    for name, _, _ in subjects:
        print("  %-22s %8.3fs %8.3fs %8.3fs   shown in each run: %s"
              % (name, median(name, 0), median(name, 1), median(name, 2),
                 " ".join("%.2f" % t[2] for t in times[name])))
    prog = "velmora-desktop"
    for ref in ("GTK window", "WebKit window"):
        print("  ratio velmora-desktop / %-14s mapped %5.2f   drawn %5.2f   shown %5.2f"
              % (ref, median(prog, 0) / median(ref, 0), median(prog, 1) / median(ref, 1),
                 median(prog, 2) / median(ref, 2)))
    opening = median("first opening", 2)
    print("  first opening after --hidden, second start to the page shown with its first state: %.3fs"
          " (goal < 1.0 s); ratio to a plain start %.2f (goal <= 1.2)" % (opening, opening / median(prog, 2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
