"""Links in embedded frames: a user's click on a link that targets a new window goes where the top
frame's would, once (the web app's host: a tab; another site: the desktop's URL handler), while a
frame's script alone, without a click, opens nothing."""

import json
import time
from urllib.parse import quote

import e2e


def link_frame(host, href):
    return "https://%s/frame-link?href=%s" % (host, quote(href, safe=""))


def click_frame(s, index, what):
    """A real click of the user in the middle of the page's frame number `index`."""
    since = time.time()
    s.command("var f = document.querySelectorAll('iframe')[%d].getBoundingClientRect();"
              " __report('frame-rect', {x: f.left, y: f.top, w: f.width, h: f.height})" % index)
    r = s.standin.wait_report(lambda r: r.get("type") == "frame-rect", e2e.STEP_TIMEOUT, since)
    s.require(r is not None and r["w"] > 0 and r["h"] > 0, "the frame %s is on the page" % what, r)
    x = int(r["x"] + r["w"] / 2 + s.offset[0])
    y = int(r["y"] + r["h"] / 2 + s.offset[1])
    # Not --sync: it waits for a move that never comes when the pointer is there already.
    s.mouse("mousemove", str(x), str(y), "sleep", "0.1", "click", "1")


def run(s):
    s.start_app()
    app, collab, sandbox = s.app_host, s.hosts["collab"], s.hosts["sandbox"]
    s.calibrate()

    outside = "https://%s/from-frame?x=1" % e2e.FOREIGN
    tab = "https://%s/frame-click-tab?title=FrameTab" % app
    frames = [link_frame(collab, outside), link_frame(app, tab), "https://%s/frame-probe" % sandbox]
    since = time.time()
    s.command("location.href = '/chat?' + %s.map(function (f) { return 'frame=' + encodeURIComponent(f); }).join('&')"
              % json.dumps(frames))
    s.require(s.standin.wait_report(lambda r: r.get("type") == "loaded" and "frame=" in r.get("href", ""),
                                    e2e.LOAD_TIMEOUT, since), "the page with the frames loads")
    # The probe frame tries window.open and a click() on a targeted link from its own script.
    probe = s.standin.wait_report(lambda r: r.get("type") == "frame-probe", e2e.LOAD_TIMEOUT, since)
    s.check(probe is not None and probe.get("opened") is False, "window.open in a frame without a click gives nothing",
            probe)

    click_frame(s, 0, "of another host")
    s.check(s.wait_opened(outside), "a click on a new-window link in a frame of another host goes to the URL opener",
            s.opened())

    since = time.time()
    click_frame(s, 1, "of the web app's host")
    loaded = s.standin.wait_report(lambda r: r.get("type") == "loaded" and "/frame-click-tab" in r.get("href", ""),
                                   e2e.LOAD_TIMEOUT, since)
    s.check(loaded is not None and loaded.get("top"),
            "a click on a new-window link to the web app in a frame of its host opens a tab", loaded)
    s.check(s.poll(lambda: [s.window_name(w) for w in s.visible_windows()] == ["FrameTab"], e2e.STEP_TIMEOUT),
            "the tab joins the main window as its selected tab",
            [(w, s.window_name(w)) for w in s.visible_windows()])

    # Whatever the frames' own scripts asked for came before the clicks, and a second hand-off of
    # the first click would have come with it: by now both would be in.
    s.check(s.opened() == [outside], "the URL opener got the frame's link once and nothing else", s.opened())
    s.check(tab not in s.opened(), "the web app's link does not go to the URL opener")
    s.check(not s.standin.reports_matching(lambda r: "/tab-from-frame" in r.get("href", ""))
            and s.standin.wait_request(lambda r: r["path"].startswith("/tab-from-frame"), 0) is None,
            "no tab loads what a frame's script asked for")
