#!/usr/bin/python3
"""The whole program under its own Xvfb and session bus.

Run as: /usr/bin/python3 tests/app_test.py PROGRAM (it runs itself again under a dbus-run-session of its
own, with a runtime folder of its own)

Each case gets fresh home, data, configuration and runtime folders and a fake adb on PATH that
lists one phone. Windows are found and driven with xdotool; the window is closed the way a window
manager closes it (WM_DELETE_WINDOW); the tray menu and tooltip are reached over the session bus
through the indicator's exported menu (com.canonical.dbusmenu) and item (StatusNotifierItem). The
page in the window is read and pressed as a screen reader does, over the desktop's accessibility
bus (AT-SPI, which the session bus starts; needs at-spi2-core and gir1.2-atspi-2.0).
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# libatspi gives up on a call after 0.8 s, which a loaded machine overruns while the page loads.
Atspi.set_timeout(10000, 30000)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from xvfb import Xvfb  # noqa: E402

FAKE_ADB = os.path.join(HERE, "fixtures", "fake-adb")
PROGRAM = None
TITLE = "Velmora for OBS"
LIMIT = 20.0


def wait_for(condition, limit=LIMIT, what="condition"):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]

class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


class X11:
    """Just enough of libX11 to ask a window to close as a window manager does."""

    def __init__(self, display):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)

    def close_window(self, window):
        protocols = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        delete = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = protocols
        event.client.format = 32
        event.client.data[0] = delete
        event.client.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def shut(self):
        self.lib.XCloseDisplay(self.dpy)


class Desk:
    """Fresh per-user folders, a fake adb with one phone, and the program's environment."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="velmora-app-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.config_home = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.data_home, self.config_home, self.runtime, self.bin):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        os.symlink(FAKE_ADB, os.path.join(self.bin, "adb"))
        self.plug(["SER1"])
        self.data = os.path.join(self.data_home, "velmora")
        self.env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "APPIMAGE")}
        self.env.update({
            "DISPLAY": display,
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "PATH": self.bin + ":/usr/bin:/bin",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.root, "no-usbmuxd"),
            "ANDROID_HOME": os.path.join(self.root, "no-sdk"),
            "ANDROID_SDK_ROOT": os.path.join(self.root, "no-sdk"),
            "NO_AT_BRIDGE": "1",
        })
        self.procs = []
        self.runs = 0

    def plug(self, serials):
        """The phones adb lists from its next call on (the scenario is replaced whole)."""
        listing = "List of devices attached\n" + "".join(s + "\tdevice\n" for s in serials) + "\n"
        scenario = {"rules": [{"args": ["devices"], "stdout": listing}], "fallback": {"exit": 0}}
        path = os.path.join(self.bin, "adb.scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.replace(path + ".tmp", path)

    def start(self, *args, argv0=None):
        self.runs += 1
        out = open(os.path.join(self.root, "run-%d.out" % self.runs), "wb")
        with out:
            proc = subprocess.Popen([argv0 or PROGRAM, *args], executable=PROGRAM, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        proc.output_file = out.name
        self.procs.append(proc)
        return proc

    def output(self, proc):
        with open(proc.output_file, "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        try:
            with open(os.path.join(self.data, "velmora-desktop.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Bus:
    """The program's tray icon as the session bus shows it."""

    NAME = "com.velmora.desktop"
    ITEMS = "/org/ayatana/NotificationItem"

    def __init__(self):
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, path, interface, method, params, reply):
        return self.conn.call_sync(self.NAME, path, interface, method, params, GLib.VariantType(reply),
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def item_path(self):
        try:
            xml = self.call(self.ITEMS, "org.freedesktop.DBus.Introspectable", "Introspect", None, "(s)")[0]
        except GLib.Error:
            return None
        info = Gio.DBusNodeInfo.new_for_xml(xml)
        return self.ITEMS + "/" + info.nodes[0].path if info.nodes else None

    def title(self, item):
        value = self.call(item, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")), "(v)")[0]
        return value

    def menu_labels(self, item):
        _, layout = self.call(item + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return {child[1].get("label"): child[0] for child in layout[2] if "label" in child[1]}

    def click(self, item, label):
        ident = self.menu_labels(item)[label]
        self.call(item + "/Menu", "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("s", ""), 0)), "()")


class Page:
    """The program's page as the accessibility bus shows it: the application's tree of accessible
    elements, read again on every look (nothing cached)."""

    def __init__(self, proc):
        self.proc = proc

    def app(self):
        # Nothing here runs a main loop: take in what the bus said meanwhile (applications that
        # came and went), then read the list afresh.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app and app.get_process_id() == self.proc.pid:
                    app.clear_cache()
                    return app
            except GLib.Error:
                continue
        return None

    @staticmethod
    def walk(node):
        yield node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from Page.walk(child)

    def elements(self):
        """(role, name, text) of every element of the document, in document order; empty until
        the page is there."""
        app = self.app()
        if app is None:
            return []
        out, in_document = [], False
        try:
            for node in self.walk(app):
                role = node.get_role_name()
                in_document = in_document or role == "document web"
                if not in_document:
                    continue
                text = ""
                if "Text" in node.get_interfaces():
                    text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                out.append((role, node.get_name() or "", text.replace("\ufffc", "").strip()))
        except GLib.Error:
            return []  # the tree changed under the walk: look again
        return out

    def texts(self):
        return [e[2] for e in self.elements() if e[2]]

    def find(self, role, name):
        app = self.app()
        if app is None:
            return None
        try:
            for node in self.walk(app):
                if node.get_role_name() == role and node.get_name() == name:
                    return node
        except GLib.Error:
            return None
        return None

    def press(self, role, name):
        """Does the element's first action (press, click, toggle) as a screen reader would."""
        node = wait_for(lambda: self.find(role, name), what="the %s %r" % (role, name))
        Atspi.Action.do_action(node, 0)

    def checked(self, role, name):
        node = self.find(role, name)
        return node is not None and node.get_state_set().contains(Atspi.StateType.CHECKED)


class App(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()
        cls.x11 = X11(cls.x.display)
        cls.bus = Bus()

    @classmethod
    def tearDownClass(cls):
        cls.x11.shut()
        cls.x.stop()

    def setUp(self):
        self.desk = Desk(self.x.display)

    def tearDown(self):
        self.desk.cleanup()

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.desk.env, capture_output=True, text=True, timeout=10)
        return r.stdout.split() if r.returncode == 0 else []

    def visible(self, proc):
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--pid", str(proc.pid),
                                              "--name", "^" + TITLE + "$")]

    def window_of(self, proc):
        return wait_for(lambda: self.visible(proc), what="the window to map")[0]

    def tray(self):
        return wait_for(self.bus.item_path, what="the tray icon on the bus")

    def first_pass_done(self):
        wait_for(lambda: "Phone 1 linked" in self.desk.log(), what="the link loop's first pass")

    def quit(self, proc):
        self.bus.click(self.tray(), "Quit")
        self.assertEqual(proc.wait(LIMIT), 0, self.desk.output(proc))

    @staticmethod
    def thread_names(proc):
        names = set()
        for task in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (proc.pid, task)) as f:
                    names.add(f.read().strip())
            except FileNotFoundError:
                pass
        return names

    @staticmethod
    def descendants(proc):
        """The names (comm) of every process below `proc`."""
        parents, names = {}, {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        out = []
        for pid, name in names.items():
            p = parents.get(pid, 0)
            while p > 1 and p != proc.pid:
                p = parents.get(p, 0)
            if p == proc.pid:
                out.append(name)
        return out

    def web_process(self, proc):
        return any(n.startswith("WebKitWebProces") for n in self.descendants(proc))

    def test_without_a_display_it_says_so_and_stops(self):
        env = dict(self.desk.env)
        env.pop("DISPLAY")
        r = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("error while building Velmora for OBS: cannot open the display", r.stderr)

    def test_window_maps_with_its_title_and_size_and_files_appear(self):
        app = self.desk.start()
        window = self.window_of(app)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)], env=self.desk.env,
                                  capture_output=True, text=True, timeout=10).stdout
        self.assertIn("Geometry: 460x640", geometry)
        self.first_pass_done()
        self.assertTrue(os.path.isfile(os.path.join(self.desk.data, "velmora-desktop.log")))
        with open(os.path.join(self.desk.data, "phones.txt")) as f:
            self.assertEqual(f.read(), "SER1 0\n")
        self.assertLessEqual({"cable-link", "obs"}, self.thread_names(app))
        item = self.tray()
        wait_for(lambda: self.bus.title(item) == TITLE + " · 1 phone linked", what="the tooltip")
        self.assertEqual(list(self.bus.menu_labels(item)), ["Open Velmora for OBS", "Quit"])
        self.quit(app)

    def test_hidden_maps_no_window_until_a_second_start_which_exits_0(self):
        for args in (["--hidden"], ["--hidden", "--hidden"]):
            with self.subTest(args=args):
                app = self.desk.start(*args)
                self.first_pass_done()
                self.assertEqual(self.visible(app), [])
                # In the tray only, the program runs no web process: the page comes with the window.
                self.assertFalse(self.web_process(app), self.descendants(app))
                second = self.desk.start("--hidden")
                self.assertEqual(second.wait(LIMIT), 0)
                self.window_of(app)
                wait_for(lambda: self.web_process(app), what="the web process of the first opening")
                self.assertIsNone(app.poll())
                self.quit(app)
                os.remove(os.path.join(self.desk.data, "velmora-desktop.log"))

    def test_hidden_as_the_program_path_maps_no_window(self):
        app = self.desk.start(argv0="--hidden")
        self.first_pass_done()
        self.assertEqual(self.visible(app), [])
        self.quit(app)

    def test_an_argument_only_like_hidden_shows_the_window(self):
        for arg in ("--Hidden", "--hidden=1"):
            with self.subTest(arg=arg):
                app = self.desk.start(arg)
                self.window_of(app)
                self.quit(app)

    def test_closing_hides_the_window_and_open_shows_it_again(self):
        app = self.desk.start()
        window = self.window_of(app)
        self.x11.close_window(window)
        wait_for(lambda: not self.visible(app), what="the window to hide")
        self.assertIsNone(app.poll(), "closing the window must not end the program")
        self.bus.click(self.tray(), "Open Velmora for OBS")
        self.assertEqual(self.window_of(app), window)
        self.quit(app)

    def test_quit_gives_the_lock_directory_back(self):
        app = self.desk.start("--hidden")
        lock = os.path.join(self.desk.data, "velmora-usb.lock")
        wait_for(lambda: os.path.isfile(os.path.join(lock, "pid")), what="the lock directory")
        with open(os.path.join(lock, "pid")) as f:
            self.assertEqual(f.read().strip(), str(app.pid))
        self.quit(app)
        self.assertFalse(os.path.exists(lock))

    # --- the page in the window, read and pressed over the accessibility bus --------------------

    def open_page(self, proc):
        """Opens the window from the tray (the page is made on the first showing) and waits for
        the page to be drawn with the program's state."""
        self.bus.click(self.tray(), "Open Velmora for OBS")
        self.window_of(proc)
        page = Page(proc)
        try:
            wait_for(lambda: "Velmora for OBS" in page.texts() and "Starting…" not in page.texts(),
                     what="the page drawn from the program's state")
        except AssertionError:
            app = page.app()
            tree = [(n.get_role_name(), n.get_name()) for n in Page.walk(app)] if app else None
            raise AssertionError("the page was not drawn; its tree: %r" % (tree,))
        return page

    def test_a_phone_plugged_in_after_start_shows_in_the_window_and_leaves_when_unplugged(self):
        self.desk.env.pop("NO_AT_BRIDGE")
        self.desk.plug([])
        app = self.desk.start("--hidden")
        wait_for(lambda: os.path.exists(os.path.join(self.desk.bin, "adb.calls")), what="the first adb devices")
        page = self.open_page(app)
        wait_for(lambda: "Waiting for a phone on the cable" in page.texts(), what="the waiting status")
        self.assertFalse(any("SER1" in t for t in page.texts()))

        self.desk.plug(["SER1"])
        wait_for(lambda: {"1 phone linked", "http://127.0.0.1:8555/"} <= set(page.texts()),
                 what="the phone's row with its link")
        self.assertIsNotNone(page.find("push button", "Copy"))
        self.assertTrue(any("SER1" in t for t in page.texts()))

        self.desk.plug([])
        wait_for(lambda: "Waiting for a phone on the cable" in page.texts(), what="the waiting status again")
        wait_for(lambda: not any("SER1" in t or "8555" in t for t in page.texts()), what="the row to go")
        self.quit(app)

    def test_ticking_start_at_login_in_the_window_writes_the_autostart_entry(self):
        self.desk.env.pop("NO_AT_BRIDGE")
        entry = os.path.join(self.desk.config_home, "autostart", "velmora-desktop.desktop")
        box = "Start with this computer, in the tray"
        app = self.desk.start("--hidden")
        self.first_pass_done()
        page = self.open_page(app)
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(page.checked("check box", box))

        page.press("check box", box)
        wait_for(lambda: os.path.isfile(entry), what="the autostart entry")
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=", text)
        self.assertIn("--hidden", text)
        wait_for(lambda: page.checked("check box", box), what="the box ticked")
        wait_for(lambda: "Starts at login from now on (in the tray)." in self.desk.log(), what="the log line")

        page.press("check box", box)
        wait_for(lambda: not os.path.exists(entry), what="the entry removed")
        wait_for(lambda: not page.checked("check box", box), what="the box cleared")
        self.quit(app)


def remove_runtime(runtime):
    # The document portal mounts a FUSE folder "doc" in the runtime folder; once the session is over
    # that mount may be dead, and even a look at it then fails, so it is let go before the removal.
    doc = os.path.join(runtime, "doc")
    for command in (["fusermount3", "-u", "-z", doc], ["fusermount", "-u", "-z", doc], ["umount", "-l", doc]):
        try:
            if subprocess.call(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
                break
        except OSError:
            pass
    try:
        shutil.rmtree(runtime, ignore_errors=True)
    except OSError as e:
        print(f"app_test: could not remove {runtime}: {e}", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: app_test.py PROGRAM [unittest arguments]")
    if not os.environ.get("VELMORA_APP_TEST_SESSION"):
        # A session of our own with a runtime folder of our own: the accessibility bus that the
        # session starts puts its socket there, where no other session on the machine replaces it.
        runtime = tempfile.mkdtemp(prefix="velmora-app-session-")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VELMORA_APP_TEST_SESSION="1")
        code = subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                               env=env)
        remove_runtime(runtime)
        sys.exit(code)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run me under dbus-run-session")
    unittest.main(verbosity=2)
