#!/usr/bin/python3
"""The page under its content-security policy and its style sheet, in the real engine (light scheme),
and a screenshot of the window with two phone rows and the OBS card."""

import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (PageTest, obs_view, out_dir, phone, read_png, snapshot, start_module_host,  # noqa: E402
                     update_view, wait_for)

# A 1 x 1 red PNG.
RED_DOT = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAA"
           "AABJRU5ErkJggg==")

LIGHT = {"--bg": "#f6f9f7", "--card": "#ffffff", "--ink": "#0c1a14", "--mut": "#53665c", "--line": "#dbe5df",
         "--okB": "#d9f2e3", "--okI": "#11633a", "--waitB": "#fff1c2", "--waitI": "#7a5a00", "--badB": "#fde0dc",
         "--badI": "#9c2a1e", "--deep": "#1f473c", "--pitch": "#1f8a4c", "--gold": "#f2c230"}

SHOWCASE = snapshot(
    phones=[
        phone(1, serial="R58M40ABCDE", model="Galaxy S23", battery=87, obs={"state": "in_obs", "message": None}),
        phone(2, serial="00008110-001A2B3C4D5E", model="iPhone", kind="iphone", battery=None),
    ],
    obs=obs_view("connected", "29.0.2", auto=False),
    activity=["Linked phone 1 (Galaxy S23).", "Linked phone 2 (iPhone).", "Phone 1 is in OBS."],
)


def setUpModule():
    global HOST
    HOST = start_module_host(globals())


def tearDownModule():
    HOST.close()


def palette(h):
    return h.js("""
        const s = getComputedStyle(document.documentElement);
        return Object.fromEntries(arguments[0].map(k => [k, s.getPropertyValue(k).trim().toLowerCase()]));""",
                list(LIGHT))


def screenshot(h, name):
    """Saves the window's screenshot and returns its pixels."""
    h.draw(SHOWCASE)
    h.js("window.scrollTo(0, 0); document.activeElement && document.activeElement.blur()")
    # The engine's snapshot shows the last painted frame: let the drawing reach the screen first.
    h.driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
    data = h.driver.get_screenshot_as_png()
    path = os.path.join(out_dir(), name)
    with open(path, "wb") as f:
        f.write(data)
    print(f"screenshot: {path}", file=sys.stderr)
    return read_png(data)


def badge_corners(h):
    """A point just inside each phone badge, where its --deep fill shows in both schemes."""
    return h.js("return Array.from(document.querySelectorAll('#phones .num'))"
                ".map(b => { const r = b.getBoundingClientRect(); return [Math.round(r.left + 5), Math.round(r.top + 20)]; })")


def near(pixel, rgb, slack=6):
    return all(abs(a - b) <= slack for a, b in zip(pixel, rgb))


class Policy(PageTest):
    def setUp(self):
        self.h.load(snapshot())

    def test_inline_script_and_handler_attributes_do_not_run(self):
        ran = self.h.js("""
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true;';
            document.body.appendChild(s);
            const d = document.createElement('div');
            d.setAttribute('onclick', 'window.handlerRan = true;');
            document.body.appendChild(d);
            d.click();
            let evalRan = false;
            try { evalRan = (0, eval)('true'); } catch (e) { evalRan = false; }
            return [window.inlineRan === true, window.handlerRan === true, evalRan];""")
        self.assertEqual(ran, [False, False, False])

    def test_own_script_runs_and_the_bridge_is_there(self):
        self.assertEqual(self.h.js("return [typeof render, typeof window.__SHELL__.invoke, typeof window.__SHELL__.listen]"),
                         ["function", "function", "function"])

    def test_inline_style_applies_and_a_data_image_shows(self):
        color = self.h.js("""
            const d = document.createElement('div');
            d.setAttribute('style', 'color: rgb(1, 2, 3)');
            document.body.appendChild(d);
            return getComputedStyle(d).color;""")
        self.assertEqual(color, "rgb(1, 2, 3)")
        size = self.h.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const img = new Image();
            img.onload = () => done([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => done('blocked');
            img.src = arguments[0];
            document.body.appendChild(img);""", RED_DOT)
        self.assertEqual(size, [1, 1])

    def test_the_mark_loads_from_the_page_origin(self):
        size = wait_for(lambda: self.h.js(
            "const i = document.querySelector('header img'); return i.complete && i.naturalWidth > 0 && "
            "[i.getAttribute('src'), i.width, i.height, i.alt]"), what="the mark")
        self.assertEqual(size, ["mark.svg", 36, 36, ""])


class Looks(PageTest):
    def setUp(self):
        self.h.load(snapshot(), update_view("idle"))

    def test_light_palette(self):
        self.assertEqual(palette(self.h), LIGHT)
        self.assertEqual(self.h.style("body", "background-color"), "rgb(246, 249, 247)")
        self.assertEqual(self.h.style("header", "background-color"), "rgb(31, 71, 60)")
        self.assertEqual(self.h.style("#status", "color"), "rgb(201, 221, 210)")

    def test_hidden_elements_are_not_displayed_whatever_their_layout(self):
        self.h.draw(snapshot(obs=obs_view("closed", None)))
        self.assertEqual(self.h.style("#obsAutoRow", "display"), "none")
        self.h.draw(snapshot(obs=obs_view("connected")))
        self.assertEqual(self.h.style("#obsAutoRow", "display"), "flex")
        self.assertEqual(self.h.style("#update", "display"), "none")

    def test_banner_paragraphs_and_hint(self):
        self.h.draw(snapshot(adb_state="missing", legacy_autostart=True))
        self.h.js("document.getElementById('legacyErr').hidden = false")
        # Every paragraph of a banner keeps 8px below, the hint too; the hint adds 8px above and
        # shows the banner's own colour, dimmed.
        for selector, top, bottom in (("#adbText", "0px", "8px"), ("#adbHint", "8px", "8px"),
                                      ("#legacyText", "0px", "8px"), ("#legacyErr", "0px", "8px")):
            with self.subTest(selector=selector):
                self.assertEqual((self.h.style(selector, "margin-top"), self.h.style(selector, "margin-bottom")),
                                 (top, bottom))
        self.assertEqual(self.h.style("#adbHint", "color"), self.h.style("#adb", "color"))
        self.assertEqual(self.h.style("#adbHint", "opacity"), "0.85")
        self.assertEqual(self.h.style("#obsHelp .hint", "margin-top"), "4px")

    def test_a_long_model_name_is_cut_on_one_line(self):
        self.h.draw(snapshot(phones=[phone(1, model="Galaxy " + "Ultra " * 30)]))
        name = self.h.js("""
            const b = document.querySelector('#phones .phone b');
            const s = getComputedStyle(b);
            return [b.scrollWidth > b.clientWidth, s.textOverflow, s.whiteSpace,
                    b.getClientRects().length, b.offsetHeight < 2 * parseFloat(s.lineHeight),
                    document.documentElement.scrollWidth <= window.innerWidth];""")
        self.assertEqual(name, [True, "ellipsis", "nowrap", 1, True, True])

    def test_many_activity_lines_scroll_inside_the_list(self):
        self.h.draw(snapshot(activity=[f"Line {i} of the activity." for i in range(40)]))
        self.h.js("document.querySelector('main > details:last-of-type').open = true")
        box = self.h.js("""
            const a = document.getElementById('activity');
            return [a.clientHeight <= 180, a.scrollHeight > a.clientHeight, getComputedStyle(a).overflowY];""")
        self.assertEqual(box, [True, True, "auto"])

    def test_only_links_and_activity_lines_can_be_selected(self):
        self.h.draw(snapshot(phones=[phone(1, model="Pixel 7")], legacy_autostart=True,
                             activity=["Linked phone 1 (Pixel 7): its link http://127.0.0.1:8555/ is sent to the phone."]))
        self.h.js("document.querySelector('main > details:last-of-type').open = true")

        def selected_by_double_click(selector):
            self.h.js("getSelection().removeAllRanges();"
                      "document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", selector)
            ActionChains(self.h.driver).double_click(
                self.h.driver.find_element("css selector", selector)).perform()
            return self.h.js("return getSelection().toString()").strip()

        for selector in ("#status", "#legacyText", "#phones .phone b", "#phones small", "h1"):
            with self.subTest(selector=selector):
                self.assertEqual(selected_by_double_click(selector), "")
        for selector in ("#phones .url code", "#activity li"):
            with self.subTest(selector=selector):
                self.assertNotEqual(selected_by_double_click(selector), "")

    def test_focus_ring_for_the_keyboard_only(self):
        self.h.draw(snapshot())

        def ring(id):
            return self.h.js("""
                const e = document.getElementById(arguments[0]);
                const s = getComputedStyle(e);
                return [document.activeElement === e, e.matches(':focus-visible'), s.outlineStyle,
                        s.outlineWidth, s.outlineColor, s.outlineOffset];""", id)

        self.h.el("reveal").click()
        focused, visible, style, *_ = ring("reveal")
        self.assertTrue(focused)
        self.assertEqual((visible, style), (False, "none"), "a mouse click shows no ring")
        ActionChains(self.h.driver).send_keys(Keys.TAB).perform()
        wait_for(lambda: ring("updateCheck")[0], what="the keyboard to move the focus")
        self.assertEqual(ring("updateCheck"), [True, True, "solid", "3px", "rgb(242, 194, 48)", "2px"])

    def test_light_screenshot(self):
        width, height, px = screenshot(self.h, "page-light.png")
        self.assertEqual((width, height), tuple(self.h.js("return [innerWidth, innerHeight]")))
        self.assertTrue(near(px[5][width - 5], (31, 71, 60)), px[5][width - 5])   # header
        self.assertTrue(near(px[height - 3][2], (246, 249, 247)), px[height - 3][2])  # page
        corners = badge_corners(self.h)
        self.assertEqual(len(corners), 2)
        for x, y in corners:
            self.assertTrue(near(px[y][x], (31, 71, 60)), (x, y, px[y][x]))
        rows = self.h.js("return Array.from(document.querySelectorAll('#phones .phone, #obs'))"
                         ".map(e => e.getBoundingClientRect().bottom <= innerHeight)")
        self.assertEqual(rows, [True, True, True], "the OBS card and both rows are in the window")


if __name__ == "__main__":
    unittest.main(verbosity=2)
