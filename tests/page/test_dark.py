#!/usr/bin/python3
"""The page with the desktop in its dark scheme, in the real engine, and its screenshot."""

import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PageTest, obs_view, phone, snapshot, start_module_host, update_view, wait_for  # noqa: E402
from test_looks import LIGHT, badge_corners, near, palette, screenshot  # noqa: E402

DARK = dict(LIGHT, **{
    "--bg": "#0b1612", "--card": "#12211b", "--ink": "#e8f2ec", "--mut": "#9db3a7", "--line": "#22372d",
    "--okB": "#123d27", "--okI": "#8ee0b1", "--waitB": "#3d3311", "--waitI": "#f3d27a", "--badB": "#43191a",
    "--badI": "#f3a59b",
})


def setUpModule():
    global HOST
    HOST = start_module_host(globals(), dark=True)


def tearDownModule():
    HOST.close()


class Dark(PageTest):
    def setUp(self):
        self.h.load(snapshot(), update_view("idle"))

    def test_follows_the_desktop_scheme(self):
        self.assertTrue(self.h.js("return matchMedia('(prefers-color-scheme: dark)').matches"))
        self.assertEqual(palette(self.h), DARK)
        self.assertEqual(self.h.style("body", "background-color"), "rgb(11, 22, 18)")
        self.assertEqual(self.h.style("body", "color"), "rgb(232, 242, 236)")
        self.assertEqual(self.h.style(":root", "color-scheme"), "light dark")

    def test_header_buttons_badges_and_ring_keep_their_colours(self):
        self.h.draw(snapshot(adb_state="missing", phones=[phone(3)], obs=obs_view("connected")))
        self.assertEqual(self.h.style("header", "background-color"), "rgb(31, 71, 60)")
        self.assertEqual(self.h.style("header", "color"), "rgb(255, 255, 255)")
        self.assertEqual(self.h.style("#download", "background-color"), "rgb(31, 138, 76)")
        self.assertEqual(self.h.style("#download", "color"), "rgb(255, 255, 255)")
        self.assertEqual(self.h.style("#phones .num", "background-color"), "rgb(31, 71, 60)")
        self.assertEqual(self.h.style("#phones .num", "color"), "rgb(242, 194, 48)")
        self.assertEqual(self.h.style("#adb", "background-color"), "rgb(61, 51, 17)")
        self.assertEqual(self.h.style("#phones .pill", "color"), "rgb(142, 224, 177)")
        self.h.el("reveal").click()
        ActionChains(self.h.driver).send_keys(Keys.TAB).perform()
        wait_for(lambda: self.h.js("return document.activeElement.id") == "updateCheck", what="keyboard focus")
        self.assertEqual(self.h.style("#updateCheck", "outline-color"), "rgb(242, 194, 48)")

    def test_dark_screenshot(self):
        width, height, px = screenshot(self.h, "page-dark.png")
        self.assertTrue(near(px[5][width - 5], (31, 71, 60)), px[5][width - 5])     # header
        self.assertTrue(near(px[height - 3][2], (11, 22, 18)), px[height - 3][2])   # page
        corners = badge_corners(self.h)
        self.assertEqual(len(corners), 2)
        for x, y in corners:
            self.assertTrue(near(px[y][x], (31, 71, 60)), (x, y, px[y][x]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
