"""Native tabs: Ctrl+T opens "tab-1" on START_URL as a tab of "main"; the page of each tab hears the
chrome inset ("--mac-chrome-top") that the window really has (title bar and tab bar, measured on the
screen); closing a tab re-measures the other; every further tab shows its page.

Both pages are on START_URL, so the stand-in's command queue for it reaches whichever page polls
first: scripts that must reach both are idempotent and are queued until both pages have answered.
"""

import os
import time

import e2e

# Installs (once per page) a watcher that reports every new value of --mac-chrome-top, under an id
# that orders the pages by their load (main's is the smaller), and answers "watching".
WATCH = r"""(function () {
  if (!window.__insetId) {
    window.__insetId = performance.timeOrigin;
    var last = null;
    var send = function () {
      var v = getComputedStyle(document.documentElement).getPropertyValue('--mac-chrome-top').trim();
      if (v !== last) { last = v; __report('inset', {id: window.__insetId, value: v}); }
    };
    new MutationObserver(send).observe(document.documentElement, {attributes: true, attributeFilter: ['style']});
    send();
  }
  __report('watching', {id: window.__insetId});
})()"""

# One flat colour under the chrome, so that the chrome's edges can be found on the screen.
FLAT = r"""(function () {
  if (!document.getElementById('flat')) {
    var s = document.createElement('style');
    s.id = 'flat';
    s.textContent = 'html, body { background: rgb(0, 200, 0) !important; } body > * { visibility: hidden; }';
    document.head.appendChild(s);
  }
  __report('flat', {id: window.__insetId});
})()"""
GREEN = (0, 200, 0)
PAGE = e2e.PAGE_BACKGROUND


def on_pages(s, js, kind, count):
    """Queues `js` until `count` different pages have reported `kind`; their ids, in load order."""
    seen = set()
    end = time.time() + e2e.LOAD_TIMEOUT
    while len(seen) < count and time.time() < end:
        since = time.time()
        s.command(js)
        r = s.standin.wait_report(lambda r: r.get("type") == kind and r.get("id") not in seen, 3, since)
        if r is not None:
            seen.add(r["id"])
    s.require(len(seen) == count, "%d page(s) answer %s" % (count, kind), sorted(seen))
    return sorted(seen)


def latest_inset(s, page_id):
    found = s.standin.reports_matching(lambda r: r.get("type") == "inset" and r.get("id") == page_id)
    return found[-1]["value"] if found else None


def px(value):
    return int(value[:-2]) if value and value.endswith("px") else None


def chrome_edges(picture):
    """Down the middle column, counted from the page's top edge (below the window's border): where
    the chrome first covers the flat page, and where the page shows again."""
    width, height, pixels = picture
    x = width // 2
    column = [pixels[(y * width + x) * 3:(y * width + x) * 3 + 3] for y in range(height)]
    green = [all(abs(a - b) <= 8 for a, b in zip(p, GREEN)) for p in column]
    page = next((y for y, g in enumerate(green) if g), None)
    if page is None:
        return None, None
    top = next((y for y in range(page, height) if not green[y]), None)
    if top is None or top >= height - 8:  # the window's bottom border
        return None, None
    bottom = next((y for y in range(top, height) if green[y]), None)
    return top - page, None if bottom is None else bottom - page


def run(s):
    s.start_app()
    main_id, = on_pages(s, WATCH, "watching", 1)
    s.require(s.poll(lambda: px(latest_inset(s, main_id)), e2e.STEP_TIMEOUT),
              "the main window's page has --mac-chrome-top", latest_inset(s, main_id))
    alone = px(latest_inset(s, main_id))

    s.x("xdotool", "windowactivate", "--sync", s.main_window, check=False)
    since = time.time()
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+t")
    tab = s.standin.wait_report(s.is_main_page("loaded"), e2e.LOAD_TIMEOUT, since)
    s.require(tab is not None, "ctrl+t opens START_URL in a new tab")
    s.check(s.poll(lambda: len(s.visible_windows()) == 1, e2e.STEP_TIMEOUT),
            "the tab joins the main window: one window on the screen", s.visible_windows())
    win = s.visible_windows()[0]

    ids = on_pages(s, WATCH, "watching", 2)
    s.require(ids[0] == main_id, "the first page is still main's", ids)
    tab_id = ids[1]
    both = s.poll(lambda: (px(latest_inset(s, main_id)) == px(latest_inset(s, tab_id)) and
                           (px(latest_inset(s, tab_id)) or 0) > alone) and px(latest_inset(s, tab_id)),
                  e2e.STEP_TIMEOUT)
    s.check(both, "both tabs' pages hear the same, larger inset once the tab bar shows",
            (alone, latest_inset(s, main_id), latest_inset(s, tab_id)))
    # The new tab's page moved into main's window; a page that does not change must show all the same.
    s.check(s.poll(lambda: e2e.middle(e2e.grab(s, win)) == PAGE, e2e.STEP_TIMEOUT),
            "the selected tab's page is on the screen", e2e.middle(e2e.grab(s, win)))
    s.screenshot("tabs-screen.png")
    s.x("import", "-window", win, os.path.join(s.artifacts, "tabs-two-tabs.png"))

    # Where the chrome really ends on the screen: the title bar lies clear over the page, the tab
    # bar under it covers the page across the window.
    on_pages(s, FLAT, "flat", 2)
    edges = [(None, None)]

    def drawn_flat():
        edges[0] = chrome_edges(e2e.grab(s, win))
        return edges[0] == (alone, both)

    s.poll(drawn_flat, e2e.STEP_TIMEOUT)
    top, bottom = edges[0]
    s.check(top == alone, "the tab bar starts where the title bar's inset ends", (top, alone))
    s.check(bottom == both, "the page's --mac-chrome-top is the measured height of title bar and tab bar",
            (bottom, both))

    # Closing the selected tab (Ctrl+W): the other tab is measured again and loses the tab bar.
    s.x("xdotool", "windowactivate", "--sync", win, check=False)
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+w")
    s.check(s.poll(lambda: px(latest_inset(s, main_id)) == alone, e2e.STEP_TIMEOUT),
            "closing the tab gives the other its title bar's inset again",
            (alone, latest_inset(s, main_id)))
    s.check(s.poll(lambda: len(s.visible_windows()) == 1, e2e.STEP_TIMEOUT), "main's window stays on the screen")
    s.check(s.poll(lambda: chrome_edges(e2e.grab(s, s.visible_windows()[0])) == (None, None), e2e.STEP_TIMEOUT),
            "no tab bar is left over the page once it has slid away", chrome_edges(e2e.grab(s, s.visible_windows()[0])))
    s.check(s.marker("main-still-here"), "main's page still answers")

    # Every further tab shows its page, whatever the load of the machine: each joins while its page
    # is still loading, and a page that stays still must be drawn all the same.
    win = s.visible_windows()[0]
    for n in range(2, 7):
        s.x("xdotool", "windowactivate", "--sync", win, check=False)
        since = time.time()
        s.x("xdotool", "key", "--clearmodifiers", "ctrl+t")
        s.require(s.standin.wait_report(s.is_main_page("loaded"), e2e.LOAD_TIMEOUT, since) is not None,
                  "ctrl+t opens tab %d" % n)
        s.check(s.poll(lambda: len(s.visible_windows()) == 1, e2e.STEP_TIMEOUT), "tab %d joins the window" % n,
                s.visible_windows())
        s.check(s.poll(lambda: e2e.middle(e2e.grab(s, win)) == PAGE, e2e.STEP_TIMEOUT), "tab %d shows its page" % n,
                e2e.middle(e2e.grab(s, win)))
