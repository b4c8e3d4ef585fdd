#!/usr/bin/python3
"""What the page's buttons and checkboxes call, and what it does with the replies."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PageTest, obs_view, phone, snapshot, start_module_host, update_view, wait_for  # noqa: E402


def setUpModule():
    global HOST
    HOST = start_module_host(globals())


def tearDownModule():
    HOST.close()


class StartUp(PageTest):
    def test_pulls_three_commands_once_in_order(self):
        self.h.load(snapshot(), update_view("latest"), autostart=True)
        wait_for(lambda: self.h.js("return document.getElementById('autostart').checked"), what="autostart checked")
        wait_for(lambda: self.h.text("updateCheck") == "Up to date · check again", what="update_status drawn")
        wait_for(lambda: self.h.text("status") == "Waiting for a phone on the cable", what="snapshot drawn")
        self.assertEqual(self.h.calls(), [("update_status", {}), ("snapshot", {}), ("autostart_enabled", {})])

    def test_reply_first_then_events_drawn_over_it(self):
        self.h.load(snapshot(phones=[phone(1)]))
        wait_for(lambda: self.h.text("status") == "1 phone linked", what="the snapshot reply")
        self.h.draw(snapshot(phones=[phone(1), phone(2)]))
        self.assertEqual(self.h.text("status"), "2 phones linked")

    def hold(self, command):
        """Fails when the host answered a held command at once: the ordering checks that follow
        would prove nothing. An event sent now reaches the page after any reply already sent, so
        once it is drawn a reply that was not held is drawn too; the barrier is of the other kind,
        so it overwrites nothing the reply would show."""
        self.addCleanup(self.h.release, command)
        self.h.wait_call(command)
        if command == "snapshot":
            # The update_status reply goes out before the held call; let it be drawn first, or it
            # could land after the barrier and draw over it.
            wait_for(lambda: self.h.text("version") == "Version 0.1.1", what="the update_status reply")
            self.h.emit("update", update_view("idle", current="9.9.9"))
            wait_for(lambda: self.h.text("version") == "Version 9.9.9", what="the barrier event")
            answered = self.h.text("status") != "Starting…"
        else:
            self.h.draw(snapshot())
            answered = self.h.text("version") != ""
        self.assertFalse(answered, "the test host answered the held %s at once" % command)

    def test_state_before_the_snapshot_reply_wins(self):
        self.h.load(snapshot(legacy_running=True), update_view("idle"), held=("snapshot",))
        self.hold("snapshot")
        self.h.draw(snapshot(phones=[phone(1)]))
        self.assertEqual(self.h.text("status"), "1 phone linked")
        self.h.release("snapshot")
        self.h.emit("update", update_view("idle", current="9.9.8"))
        wait_for(lambda: self.h.text("version") == "Version 9.9.8", what="a barrier after the reply")
        self.assertEqual(self.h.text("status"), "1 phone linked", "the late snapshot reply is dropped")
        self.assertTrue(self.h.hidden("legacy"))

    def test_update_status_reply_is_drawn_over_an_earlier_event(self):
        self.h.load(snapshot(), update_view("latest", current="0.1.1"), held=("update_status",))
        self.hold("update_status")
        self.h.emit("update", update_view("checking", current="0.1.1"))
        wait_for(lambda: self.h.text("updateCheck") == "Checking…", what="the update event")
        self.h.release("update_status")
        wait_for(lambda: self.h.text("updateCheck") == "Up to date · check again", timeout=5,
                 what="the update_status reply drawn over the event")

    def test_rejected_start_up_replies_leave_the_document_standing(self):
        self.h.load(None, None, False, snapshot=("error", "no"), update_status=("error", "no"),
                    autostart_enabled=("error", "no"))
        # A later event still draws; until then the document's own content stands.
        self.assertEqual(self.h.text("status"), "Starting…")
        self.assertEqual(self.h.text("version"), "")
        self.assertEqual(self.h.text("phones"), "")
        self.assertFalse(self.h.js("return document.getElementById('autostart').checked"))
        self.h.draw(snapshot())
        self.assertEqual(self.h.text("status"), "Waiting for a phone on the cable")


class RowButtons(PageTest):
    URL = "http://127.0.0.1:8565/"

    def setUp(self):
        self.h.load(snapshot(phones=[phone(2, url=self.URL)], obs=obs_view("connected")))
        wait_for(lambda: self.h.rows(), what="the row")

    def button(self, selector):
        return self.h.driver.find_element("css selector", selector)

    def test_add_to_obs_disables_the_button_and_sends_the_number(self):
        phones = [phone(2), phone(5, obs={"state": "error", "message": "no"}),
                  phone(7, obs={"state": "in_obs", "message": None})]
        self.h.draw(snapshot(phones=phones, obs=obs_view("connected")))
        for count, (number, label) in enumerate(((2, "Add to OBS"), (5, "Try again"), (7, "Check again")), 1):
            with self.subTest(label=label):
                selector = f'#phones [data-add="{number}"]'
                self.assertEqual(self.button(selector).text, label)
                self.button(selector).click()
                self.assertEqual(self.h.wait_call("obs_add", count)[-1], ("obs_add", {"phone": number}))
                self.assertIs(type(self.h.calls("obs_add")[-1][1]["phone"]), int)
                self.assertEqual(self.h.js("const b = document.querySelector(arguments[0]);"
                                           "return [b.textContent, b.disabled]", selector), ["Adding…", True])
        # The next drawing rebuilds the rows and their buttons.
        self.h.draw(snapshot(phones=phones, obs=obs_view("connected")))
        self.assertEqual(self.h.js("return document.querySelector('#phones [data-add=\"2\"]').disabled"), False)

    def test_copy_shows_copied_for_a_moment(self):
        self.button("#phones .copy").click()
        self.assertEqual(self.h.wait_call("copy_text"), [("copy_text", {"text": self.URL})])
        wait_for(lambda: self.h.js("return document.querySelector('#phones .copy').textContent") == "Copied",
                 what="Copied")
        shown = time.monotonic()
        wait_for(lambda: self.h.js("return document.querySelector('#phones .copy').textContent") == "Copy",
                 timeout=6, what="Copy again")
        self.assertGreater(time.monotonic() - shown, 1.0, "Copied lasts about 1.5 s")

    def test_copy_failed_stays_until_the_next_drawing(self):
        self.h.reject("copy_text", "no clipboard")
        self.button("#phones .copy").click()
        wait_for(lambda: self.h.js("return document.querySelector('#phones .copy').textContent") == "Copy failed",
                 what="Copy failed")
        self.h.draw(snapshot(phones=[phone(2, url=self.URL)], obs=obs_view("connected")))
        self.assertEqual(self.h.js("return document.querySelector('#phones .copy').textContent"), "Copy")

    def test_clicks_elsewhere_in_a_row_call_nothing(self):
        self.h.driver.find_element("css selector", "#phones .phone b").click()
        self.h.driver.find_element("css selector", "#phones .url code").click()
        self.h.draw(snapshot(phones=[phone(2, url=self.URL)], obs=obs_view("connected")))
        self.assertEqual([c for c in self.h.calls() if c[0] in ("obs_add", "copy_text")], [])


class Banners(PageTest):
    def test_download_is_disabled_until_a_drawing_says_otherwise(self):
        self.h.load(snapshot(adb_state="missing"))
        wait_for(lambda: not self.h.hidden("adb"), what="the adb banner")
        self.h.el("download").click()
        self.assertTrue(self.h.disabled("download"))
        self.assertEqual(self.h.wait_call("download_adb"), [("download_adb", {})])
        self.h.draw(snapshot(adb_state="downloading"))
        self.assertTrue(self.h.disabled("download"))
        self.h.draw(snapshot(adb_state="failed", adb_error="timed out"))
        self.assertFalse(self.h.disabled("download"))

    def test_replace_shows_a_rejection_as_text_and_comes_back(self):
        text = "Could not remove /home/u/.config/autostart/<old>.desktop: Permission denied"
        self.h.load(snapshot(legacy_running=True), replace_legacy=("error", text))
        wait_for(lambda: not self.h.hidden("legacy"), what="the old-helper banner")
        self.h.el("replace").click()
        wait_for(lambda: not self.h.hidden("legacyErr"), what="the error line")
        self.assertEqual(self.h.text("legacyErr"), text)
        self.assertFalse(self.h.disabled("replace"))
        self.assertEqual(self.h.calls("replace_legacy"), [("replace_legacy", {})])
        # Drawing leaves the error line alone; the next press hides it.
        self.h.draw(snapshot(legacy_running=True))
        self.assertFalse(self.h.hidden("legacyErr"))
        self.h.answer("replace_legacy", None)
        self.h.el("replace").click()
        self.h.wait_call("replace_legacy", 2)
        wait_for(lambda: self.h.hidden("legacyErr") and not self.h.disabled("replace"), what="a clean second press")

    def test_turn_on_obs_shows_a_rejection_until_pressed_again(self):
        self.h.load(snapshot(obs=obs_view("off", None)), obs_turn_on=("error", "OBS is open: close it first"))
        wait_for(lambda: not self.h.hidden("obsOn"), what="Turn it on")
        self.h.el("obsOn").click()
        wait_for(lambda: self.h.text("obsErr") == "OBS is open: close it first" and not self.h.hidden("obsErr"),
                 what="the OBS error line")
        self.h.draw(snapshot(obs=obs_view("off", None)))
        self.assertFalse(self.h.hidden("obsErr"))
        self.h.answer("obs_turn_on", None)
        self.h.el("obsOn").click()
        self.h.wait_call("obs_turn_on", 2)
        wait_for(lambda: self.h.hidden("obsErr"), what="the error line hidden")

    def test_add_by_themselves_sends_the_new_state(self):
        self.h.load(snapshot(obs=obs_view("connected", auto=False)))
        wait_for(lambda: not self.h.hidden("obsAutoRow"), what="the checkbox row")
        self.h.el("obsAuto").click()
        self.assertEqual(self.h.wait_call("set_obs_auto"), [("set_obs_auto", {"on": True})])
        # The next drawing sets the box from the program's view again.
        self.h.draw(snapshot(obs=obs_view("connected", auto=False)))
        self.assertFalse(self.h.js("return document.getElementById('obsAuto').checked"))


class Settings(PageTest):
    def checked(self):
        return self.h.js("return document.getElementById('autostart').checked")

    def test_autostart_takes_the_returned_flag(self):
        self.h.load(snapshot(), autostart=False, set_autostart=("result", False))
        self.h.el("autostart").click()
        self.assertEqual(self.h.wait_call("set_autostart"), [("set_autostart", {"on": True})])
        wait_for(lambda: not self.checked(), what="the box to take the returned false")

    def test_rejected_autostart_turns_the_box_back(self):
        for start in (False, True):
            with self.subTest(start=start):
                self.h.load(snapshot(), autostart=start, set_autostart=("error", "cannot write autostart entry"))
                wait_for(lambda: self.checked() == start, what="the start-up flag")
                self.h.el("autostart").click()
                self.assertEqual(self.h.wait_call("set_autostart"), [("set_autostart", {"on": not start})])
                wait_for(lambda: self.checked() == start, what="the box turned back")

    def test_show_log_file_ignores_a_rejection(self):
        self.h.load(snapshot(), reveal_log=("error", "no file manager"))
        self.h.el("reveal").click()
        self.assertEqual(self.h.wait_call("reveal_log"), [("reveal_log", {})])
        self.h.draw(snapshot())
        self.assertTrue(self.h.hidden("legacyErr") and self.h.hidden("obsErr"))

    def test_check_for_updates_calls_and_waits_for_events(self):
        self.h.load(snapshot(), update_view("idle"))
        wait_for(lambda: self.h.text("version") == "Version 0.1.1", what="the version line")
        self.h.el("updateCheck").click()
        self.assertEqual(self.h.wait_call("update_check"), [("update_check", {})])
        self.assertEqual(self.h.text("updateCheck"), "Check for updates")
        self.h.emit("update", update_view("checking"))
        wait_for(lambda: self.h.disabled("updateCheck") and self.h.text("updateCheck") == "Checking…")

    def test_restart_to_update_comes_back_after_a_rejection(self):
        self.h.load(snapshot(), update_view("ready", version="0.2.0"), update_install=("error", "disk full"))
        wait_for(lambda: not self.h.hidden("updateGo"), what="Restart to update")
        self.h.el("updateGo").click()
        self.assertEqual(self.h.wait_call("update_install"), [("update_install", {})])
        wait_for(lambda: not self.h.disabled("updateGo"), what="the button enabled again")
        self.h.emit("update", update_view("error", version="0.2.0", error="disk full"))
        wait_for(lambda: self.h.html("updateText") == "The update did not work: disk full")

    def test_restart_to_update_stays_disabled_while_installing(self):
        self.h.load(snapshot(), update_view("ready", version="0.2.0"))
        wait_for(lambda: not self.h.hidden("updateGo"), what="Restart to update")
        self.h.el("updateGo").click()
        self.h.wait_call("update_install")
        self.h.draw(snapshot())
        self.assertTrue(self.h.disabled("updateGo"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
