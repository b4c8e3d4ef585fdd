#!/usr/bin/python3
"""What the page draws from "state" and "update" events, in the real engine through the real bridge."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PageTest, obs_view, phone, snapshot, start_module_host, update_view, wait_for  # noqa: E402

NOT_RUNNING = "Phones show here once the link is running."
ADB_TEXT = ("Android phones need adb, the small Android tool that talks to the phone over the cable. "
            "It comes from Google (about 7 MB). iPhones need nothing extra.")
FIRST_STEPS = [
    "Plug a phone in with a data USB cable.",
    "On the phone: Velmora Studio › Webcam for OBS › Cable · fastest.",
    "First time only: turn on USB debugging in Developer options (tap Build number 7 times to show them).",
    'iPhone: Velmora Studio › Webcam for OBS › Start webcam. If it asks "Trust This Computer?", tap Trust.',
]
USBMUXD = "iPhone: install your distro's usbmuxd package first."


def setUpModule():
    global HOST
    HOST = start_module_host(globals())


def tearDownModule():
    HOST.close()


class Banners(PageTest):
    def setUp(self):
        self.h.load(snapshot())

    def empty_paragraphs(self):
        return self.h.js("return Array.from(document.querySelectorAll('#phones > .empty > p')).map(p => p.textContent)")

    def test_status_line_follows_the_first_case_that_holds(self):
        linked, waiting = phone(1), phone(2, state="unauthorized")
        cases = [
            (dict(legacy_running=True, phones=[linked]), "The old Velmora USB helper is running"),
            (dict(adb_state="missing", iphone_state="missing"), "Needs adb to talk to the phone"),
            (dict(adb_state="failed", iphone_state=""), "Needs adb to talk to the phone"),
            (dict(adb_state="missing", iphone_state="ready"), "Waiting for a phone on the cable"),
            (dict(adb_state="ready", iphone_state="missing", phones=[waiting]), "Waiting for a phone on the cable"),
            (dict(adb_state="missing", iphone_state="missing", phones=[linked]), "1 phone linked"),
            (dict(phones=[linked, waiting, phone(3)]), "2 phones linked"),
        ]
        for fields, status in cases:
            with self.subTest(status=status, fields=fields):
                self.h.draw(snapshot(**fields))
                self.assertEqual(self.h.text("status"), status)

    def test_old_helper_running_waits_and_hides_the_adb_banner(self):
        self.h.draw(snapshot(legacy_running=True, legacy_autostart=True, adb_state="missing", phones=[phone(1)]))
        self.assertEqual(self.h.text("status"), "The old Velmora USB helper is running")
        self.assertFalse(self.h.hidden("legacy"))
        self.assertEqual(self.h.text("legacyText"),
                         "The old Velmora USB helper is running, so this app is waiting. This app does the same job: "
                         "replace it to stop the helper and remove it from start at login.")
        self.assertTrue(self.h.hidden("adb"))
        self.assertEqual(self.empty_paragraphs(), [NOT_RUNNING])

    def test_old_helper_at_login_only_and_then_gone(self):
        self.h.draw(snapshot(legacy_autostart=True))
        self.assertFalse(self.h.hidden("legacy"))
        self.assertEqual(self.h.text("legacyText"),
                         "The old Velmora USB helper still starts at login. This app does the same job: "
                         "replace it to remove the old one.")
        self.h.draw(snapshot())
        self.assertTrue(self.h.hidden("legacy"))

    def test_adb_missing_with_iphones_ready(self):
        self.h.draw(snapshot(adb_state="missing", iphone_state="ready"))
        self.assertEqual(self.h.text("status"), "Waiting for a phone on the cable")
        self.assertFalse(self.h.hidden("adb"))
        self.assertEqual(self.h.text("adbText"), ADB_TEXT)
        self.assertEqual(self.h.text("download"), "Download adb")
        self.assertFalse(self.h.disabled("download"))
        self.assertEqual(self.h.text("adbHint"), "Or your distro's adb / android-tools package.")
        self.assertEqual(self.empty_paragraphs(), [NOT_RUNNING])

    def test_adb_download_states(self):
        cases = [
            ("downloading", None, "Downloading adb from Google…", "Downloading…", True),
            ("failed", None, "The download did not work: unknown error", "Try again", False),
            ("failed", "", "The download did not work: unknown error", "Try again", False),
            ("failed", "HTTP 404 <from Google>", "The download did not work: HTTP 404 <from Google>", "Try again", False),
            ("missing", None, ADB_TEXT, "Download adb", False),
        ]
        for state, error, text, button, disabled in cases:
            with self.subTest(state=state, error=error):
                self.h.draw(snapshot(adb_state=state, adb_error=error))
                self.assertEqual(self.h.text("adbText"), text)
                self.assertEqual(self.h.text("download"), button)
                self.assertEqual(self.h.disabled("download"), disabled)

    def test_hidden_adb_banner_keeps_its_contents(self):
        self.h.draw(snapshot(adb_state="failed", adb_error="disk full"))
        self.h.draw(snapshot(adb_state="ready"))
        self.assertTrue(self.h.hidden("adb"))
        self.assertEqual(self.h.text("adbText"), "The download did not work: disk full")
        self.assertEqual(self.h.text("download"), "Try again")

    def test_first_steps_when_adb_is_ready_and_no_phone(self):
        for iphone_state, expected in (("missing", FIRST_STEPS + [USBMUXD]), ("", FIRST_STEPS + [USBMUXD]),
                                       ("ready", FIRST_STEPS)):
            with self.subTest(iphone_state=iphone_state):
                self.h.draw(snapshot(adb_state="ready", iphone_state=iphone_state))
                self.assertEqual(self.h.text("status"), "Waiting for a phone on the cable")
                self.assertTrue(self.h.hidden("adb"))
                self.assertEqual(self.empty_paragraphs(), expected)
        html = self.h.js("return document.querySelector('#phones .empty').innerHTML")
        self.assertIn("<b>Plug a phone in</b>", html)
        self.assertIn("<b>iPhone:</b>", html)

    def test_activity_lines_in_order_or_nothing_yet(self):
        self.h.emit("state", snapshot(activity=[]))
        wait_for(lambda: self.h.text("activity") == "Nothing yet.", what="Nothing yet.")
        self.h.emit("state", snapshot(activity=["first", "<i>second</i> & 'third'"]))
        items = wait_for(lambda: (lambda i: len(i) == 2 and i)(
            self.h.js("return Array.from(document.querySelectorAll('#activity > li')).map(l => l.textContent)")))
        self.assertEqual(items, ["first", "<i>second</i> & 'third'"])
        self.assertEqual(self.h.js("return document.querySelectorAll('#activity i').length"), 0)

    def test_tray_word_and_footer(self):
        self.h.draw(snapshot())
        self.assertEqual(self.h.text("trayWord"), "tray")
        self.assertEqual(self.h.text("foot"), "Closing this window keeps the link running in the tray.")


class PhoneRows(PageTest):
    def setUp(self):
        self.h.load(snapshot())

    def test_row_cells_name_details_and_pill(self):
        self.h.draw(snapshot(phones=[
            phone(0, serial="ZX1", model=None, state="unauthorized", battery=None),
            phone(2, serial="R58", model=None, battery=0),
            phone(3, serial="0000-ABCD", model=None, kind="iphone", battery=None),
            phone(4, serial="R59", model="", state="offline", battery=None, message="Unlock the phone."),
        ]))
        rows = self.h.rows()
        self.assertEqual([r["cells"] for r in rows], [3, 3, 3, 3])
        number_less, android, iphone, offline = rows
        self.assertEqual((number_less["badge"], number_less["badgeClass"]), ("–", "num none"))
        self.assertEqual(number_less["name"], "ZX1")
        self.assertEqual(number_less["details"], "USB cable")
        self.assertEqual((number_less["pill"], number_less["pillClass"]), ("Allow on phone", "pill wait"))
        self.assertEqual((android["badge"], android["badgeClass"]), ("2", "num"))
        self.assertEqual(android["name"], "Android phone")
        self.assertEqual(android["details"], "USB cable · 0% · R58")
        self.assertEqual((android["url"], android["copy"]), ("http://127.0.0.1:8565/",) * 2)
        self.assertEqual(iphone["name"], "iPhone")
        self.assertEqual(iphone["details"], "USB cable · 0000-ABCD")
        self.assertEqual(offline["name"], "R59")
        self.assertEqual(offline["details"], "USB cable")
        self.assertEqual(offline["message"], ["Unlock the phone."])
        self.assertIsNone(offline["url"])

    def test_pill_for_every_state(self):
        states = [("linked", "pill ok", "Linked"), ("unauthorized", "pill wait", "Allow on phone"),
                  ("offline", "pill wait", "Connecting"), ("nopermissions", "pill bad", "No access"),
                  ("full", "pill bad", "No free link"), ("error", "pill bad", "Port busy"),
                  ("other", "pill wait", "Not ready"), ("sideways", "pill wait", "Not ready"),
                  ("constructor", "pill wait", "Not ready")]
        self.h.draw(snapshot(phones=[phone(i + 1, state=s) for i, (s, _, _) in enumerate(states)]))
        self.assertEqual([(r["pillClass"], r["pill"]) for r in self.h.rows()], [(c, t) for _, c, t in states])

    def test_program_texts_are_shown_as_text(self):
        self.h.draw(snapshot(phones=[phone(1, model="<b>x</b>", serial='S"1\'&', url='http://127.0.0.1:8555/?a="b"&c',
                                           message="<img src=x>")]))
        row = self.h.rows()[0]
        self.assertEqual(row["name"], "<b>x</b>")
        self.assertEqual(row["nameHtml"], "&lt;b&gt;x&lt;/b&gt;")
        self.assertEqual(row["details"], "USB cable · 80% · S\"1'&")
        self.assertEqual(row["url"], 'http://127.0.0.1:8555/?a="b"&c')
        self.assertEqual(row["copy"], 'http://127.0.0.1:8555/?a="b"&c')
        self.assertEqual(row["message"], ["<img src=x>"])
        self.assertEqual(self.h.js("return document.querySelectorAll('#phones img, #phones b b').length"), 0)

    def test_rows_keep_the_given_order(self):
        self.h.draw(snapshot(phones=[phone(3), phone(1), phone(0, state="full")]))
        self.assertEqual([r["badge"] for r in self.h.rows()], ["3", "1", "–"])


class ObsCard(PageTest):
    def setUp(self):
        self.h.load(snapshot())

    def card(self):
        return self.h.js("""
            const $ = (id) => document.getElementById(id);
            return {hidden: $('obs').hidden, pill: $('obsPill').textContent, pillClass: $('obsPill').className,
                    text: $('obsText').textContent, html: $('obsText').innerHTML, on: !$('obsOn').hidden,
                    autoRow: !$('obsAutoRow').hidden, auto: $('obsAuto').checked};""")

    def test_card_for_every_state(self):
        cases = [
            (obs_view("connected", "29.0.2"), "pill ok", "OBS 29.0.2",
             "Press Add to OBS on a phone to give it its own scene.", False, True),
            (obs_view("connected", ""), "pill ok", "Connected",
             "Press Add to OBS on a phone to give it its own scene.", False, True),
            (obs_view("connected", None, auto=True), "pill ok", "Connected",
             "Each phone on the cable gets its own scene, Velmora Phone N, with its camera and sound.", False, True),
            (obs_view("closed", None), "pill off", "Not open", "Open OBS. Phones go into it as soon as it is open.",
             False, False),
            (obs_view("off_open", None), "pill wait", "Connection off",
             "In OBS, choose Tools › WebSocket Server Settings, tick Enable WebSocket server and press OK. "
             "Nothing to copy: this app reads the password itself.", False, False),
            (obs_view("off", None), "pill wait", "Connection off",
             "OBS's connection (WebSocket server) is off. Turn it on here; it works from the next time OBS opens.",
             True, False),
            (obs_view("noplugin", None), "pill wait", "Open OBS once",
             "Open OBS once (version 28 or newer) so it sets itself up, then come back here.", False, False),
            (obs_view("notfound", None), "pill off", "Not installed",
             "OBS is not on this computer. Get it free from https://obsproject.com.", False, False),
            (obs_view("badpassword", None), "pill bad", "Password refused",
             "OBS refused the password in its own settings. In OBS, open Tools › WebSocket Server Settings and "
             "press OK once.", False, False),
            (obs_view("error", None, "connect: <refused>"), "pill bad", "Problem", "connect: <refused>", False, False),
            (obs_view("error", None, None), "pill bad", "Problem", "Something went wrong talking to OBS.", False, False),
            (obs_view("error", None, ""), "pill bad", "Problem", "Something went wrong talking to OBS.", False, False),
            (obs_view("melted", None, "ignored"), "pill bad", "Problem", "", False, False),
        ]
        for view, pill_class, pill, text, on, auto_row in cases:
            with self.subTest(view=view):
                self.h.draw(snapshot(obs=view))
                card = self.card()
                self.assertFalse(card["hidden"])
                self.assertEqual((card["pillClass"], card["pill"], card["text"], card["on"], card["autoRow"]),
                                 (pill_class, pill, text, on, auto_row))
                self.assertEqual(card["auto"], view["auto"])
        self.h.draw(snapshot(obs=obs_view("error", None, "<b>bold</b>")))
        self.assertEqual(self.card()["html"], "&lt;b&gt;bold&lt;/b&gt;")
        self.h.draw(snapshot(obs=obs_view("connected", None, auto=True)))
        self.assertEqual(self.card()["html"],
                         "Each phone on the cable gets its own scene, <b>Velmora Phone N</b>, with its camera and sound.")

    def test_no_obs_hides_the_card(self):
        self.h.draw(snapshot(obs=None))
        self.assertTrue(self.card()["hidden"])
        self.h.draw(snapshot(obs=obs_view("closed", None)))
        self.assertFalse(self.card()["hidden"])

    def test_each_linked_row_gets_its_obs_part_only_while_connected(self):
        phones = [
            phone(1, obs={"state": "in_obs", "message": None}),
            phone(2, obs={"state": "error", "message": "OBS said no (605): <no browser source>"}),
            phone(3),
            phone(4, state="unauthorized", obs={"state": "in_obs", "message": None}),
        ]
        self.h.draw(snapshot(phones=phones, obs=obs_view("connected", "29.0.2", auto=False)))
        in_obs, failed, plain, waiting = self.h.rows()
        self.assertEqual(in_obs["inobs"], ["In OBSscene Velmora Phone 1Check again"])
        self.assertEqual(in_obs["add"], [["Check again", "1", "link", False]])
        self.assertEqual(failed["message"], ["OBS said no (605): <no browser source>"])
        self.assertEqual(failed["add"], [["Try again", "2", "add", False]])
        self.assertEqual(plain["add"], [["Add to OBS", "3", "add", False]])
        self.assertEqual((waiting["add"], waiting["inobs"]), ([], []))
        self.assertEqual(self.h.js("return document.querySelector('#phones .inobs .pill').className"), "pill ok")

        self.h.draw(snapshot(phones=phones, obs=obs_view("connected", "29.0.2", auto=True)))
        rows = self.h.rows()
        self.assertEqual(rows[2]["inobs"], ["Adding to OBS…"])
        self.assertEqual(rows[2]["add"], [])
        self.assertEqual(rows[0]["add"], [["Check again", "1", "link", False]])

        for view in (obs_view("closed", None), obs_view("error", None, "x"), None):
            with self.subTest(view=view):
                self.h.draw(snapshot(phones=phones, obs=view))
                self.assertTrue(all(r["add"] == [] and r["inobs"] == [] for r in self.h.rows()))


class ByHandSteps(PageTest):
    def setUp(self):
        self.h.load(snapshot())

    def is_open(self):
        return self.h.js("return document.getElementById('obsHelp').open")

    def test_open_once_for_the_first_linked_row_while_obs_is_not_connected(self):
        self.assertFalse(self.is_open())
        self.h.draw(snapshot(phones=[phone(1, state="offline")]))
        self.assertFalse(self.is_open())
        self.h.draw(snapshot(phones=[phone(1)], obs=obs_view("connected")))
        self.assertFalse(self.is_open(), "OBS connected: the steps are not needed")
        self.h.draw(snapshot(phones=[phone(1)], obs=obs_view("closed", None)))
        self.assertTrue(self.is_open())
        self.h.el("obsHelp").find_element("tag name", "summary").click()
        wait_for(lambda: not self.is_open(), what="the steps to close")
        self.h.draw(snapshot(phones=[phone(1), phone(2)], obs=None))
        self.assertFalse(self.is_open(), "closed by the user, the steps stay closed")

    def test_opens_with_no_obs_view(self):
        self.h.draw(snapshot(phones=[phone(1)], obs=None))
        self.assertTrue(self.is_open())


class Updates(PageTest):
    def setUp(self):
        self.h.load(snapshot(), update_view("idle"))
        wait_for(lambda: self.h.text("version") == "Version 0.1.1", what="the update_status reply")

    def view(self):
        return self.h.js("""
            const $ = (id) => document.getElementById(id);
            return [$('update').hidden, $('updateGo').hidden, $('updateText').innerHTML,
                    $('updateCheck').textContent, $('updateCheck').disabled, $('version').textContent];""")

    def test_banner_and_check_button_for_every_state(self):
        cases = [
            (update_view("", "0.1.1"), True, True, "", "Check for updates", False),
            (update_view("idle"), True, True, "", "Check for updates", False),
            (update_view("checking"), True, True, "", "Checking…", True),
            (update_view("latest"), True, True, "", "Up to date · check again", False),
            (update_view("downloading", version="0.2.0", percent=42), False, True,
             "Downloading version 0.2.0… 42%", "Check for updates", True),
            (update_view("downloading", version="0.2.0", percent=0), False, True,
             "Downloading version 0.2.0… 0%", "Check for updates", True),
            (update_view("downloading", version="0.2.0", percent=None), False, True,
             "Downloading version 0.2.0…", "Check for updates", True),
            (update_view("ready", version="0.2.0"), False, False,
             "<b>Version 0.2.0 is ready.</b> Restarting takes a few seconds; phones come back by themselves.",
             "Check for updates", False),
            (update_view("installing", version="0.2.0"), False, True, "Installing…", "Check for updates", True),
            (update_view("error", error="signature <bad>"), False, True,
             "The update did not work: signature &lt;bad&gt;", "Check for updates", False),
            (update_view("error", error=None), False, True, "The update did not work: no connection",
             "Check for updates", False),
            (update_view("error", error=""), False, True, "The update did not work: no connection",
             "Check for updates", False),
            (update_view("idle", current="0.1.2"), True, True, "", "Check for updates", False),
        ]
        for view, banner_hidden, go_hidden, text, check, check_disabled in cases:
            with self.subTest(view=view):
                self.h.emit("update", view)
                expected = [banner_hidden, go_hidden, text, check, check_disabled, f"Version {view['current']}"]
                wait_for(lambda: self.view() == expected, what=f"{expected} (shows {self.view()})")

    def test_escapes_the_release_version(self):
        self.h.emit("update", update_view("ready", version="<i>9</i>"))
        wait_for(lambda: self.h.html("updateText").startswith("<b>Version &lt;i&gt;9&lt;/i&gt; is ready.</b>"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
