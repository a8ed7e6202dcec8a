"""Loads that fail and redirects that the policy refuses: the web app's first load fails (the
stand-in closes the connection), so a deep link of the launch waits until a load of the web app
succeeds (a new tab) and arrives there once; a redirect of the top frame to a URL the policy refuses
(tolvane:, view-source:, another site) leaves the page as it was."""

import json
import subprocess
import time

import e2e

DOC = "window.__doc = window.__doc || String(Math.random());"


def run(s):
    app = s.app_host
    s.standin.refuse(app, "/chat")
    log = open(s.work + "/app.log", "a")
    s.app = subprocess.Popen([s.opts.app, "tolvane://open?path=/settings"], env=s.env, stdout=log,
                             stderr=subprocess.STDOUT)
    s.require(s.standin.wait_request(lambda r: r["host"] == app and r["path"].startswith("/chat"), e2e.LOAD_TIMEOUT),
              "the main window asks for the start page")
    s.main_window = s.poll(lambda: (s.visible_windows() or [None])[0], e2e.STEP_TIMEOUT)
    s.require(s.main_window is not None, "the main window is on the screen")
    s.standin.refuse(app, "/chat", False)

    # A successful load of the web app: a new tab on START_URL.
    opened_tab = time.time()
    s.x("xdotool", "windowactivate", "--sync", s.main_window, check=False)
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+t")
    nav = s.standin.wait_report(lambda r: r.get("type") == "navigate", e2e.LOAD_TIMEOUT)
    s.check(nav is not None and nav.get("path") == "/settings" and nav.get("top") and nav.get("host") == app,
            "the deep link reaches the web app once a load of it succeeded", nav)
    s.check(not s.standin.reports_matching(lambda r: r.get("type") == "loaded" and r["at"] < opened_tab),
            "the main window's first load failed: no page loaded before the tab")
    s.check(s.marker("after-deep-link"), "the tab's page answers")
    navs = s.standin.reports_matching(lambda r: r.get("type") == "navigate")
    s.check(len(navs) == 1, "the deep link arrives once", navs)

    # Refused redirects of the top frame. After each, a redirect to another site (routed to the URL
    # opener) shows that the page still runs, and the page reports that it is the same document.
    since = time.time()
    s.command(DOC + "__report('doc', {doc: window.__doc})")
    first = s.standin.wait_report(lambda r: r.get("type") == "doc", e2e.STEP_TIMEOUT, since)
    s.require(first is not None, "the tab's page names its document")
    for i, target in enumerate(("tolvane://open?path=/from-redirect", "view-source:https://%s/chat" % app)):
        since = time.time()
        s.command("location.href = '/__redirect?to=' + encodeURIComponent(%s)" % json.dumps(target))
        served = s.standin.wait_request(lambda r: r["host"] == app and r["path"].startswith("/__redirect")
                                        and r["at"] >= since, e2e.STEP_TIMEOUT)
        s.require(served is not None, "the web app's host answers 302 to %s" % target)
        outside = "https://%s/after-redirect-%d" % (e2e.FOREIGN, i)
        s.command("location.href = '/__redirect?to=' + encodeURIComponent(%s)" % json.dumps(outside))
        s.check(s.wait_opened(outside), "after the redirect to %s the page still runs: its redirect to another"
                " site goes to the URL opener" % target, s.opened())
        since = time.time()
        s.command(DOC + "__report('doc', {doc: window.__doc})")
        r = s.standin.wait_report(lambda r: r.get("type") == "doc", e2e.STEP_TIMEOUT, since)
        s.check(r is not None and r["doc"] == first["doc"] and r["href"] == first["href"],
                "a redirect to %s leaves the window on the page it showed" % target, (first, r))
    s.check(s.opened() == ["https://%s/after-redirect-%d" % (e2e.FOREIGN, i) for i in range(2)],
            "each refused redirect to another site is handed over once; the others go nowhere", s.opened())
    s.check(s.app.poll() is None, "the application lives on")
