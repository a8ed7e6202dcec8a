"""The command bridge and the window routing under attack, one check per hole, on the real
application: pages and frames of the test hosts, deep messages, a page of another host in "main",
document.domain, window requests of frames, embedded frames of hosts outside the web app, and a
remote page reaching for the asset scheme."""

import json
import time
from urllib.parse import quote

import e2e

KEYBOARD = "plugin:tolvane-keyboard|set_accessory_bar_visible"
DEEP = 45000

# A call that skips the page's own checks: the bridge's event, raised by hand with 45,000 levels of
# arguments; the reply is reported as `tag`.
FORGED = """(function () {
  var text = '['.repeat(%d) + ']'.repeat(%d);
  addEventListener('__tolvane_ipc_response', function (e) {
    if (typeof e.detail === 'string' && e.detail.indexOf('4242\\0') === 0) __report(%s, { reply: JSON.parse(e.detail.slice(5)) });
  });
  dispatchEvent(new CustomEvent('__tolvane_ipc_request', { detail: '4242\\0' + %s + '\\0' + text }));
})()"""


def report(s, js, kind, host=None, path="/chat", timeout=e2e.STEP_TIMEOUT):
    since = time.time()
    s.command(js, host, path)
    return s.standin.wait_report(lambda r: r.get("type") == kind, timeout, since)


def run(s):
    s.start_app()
    app, sandbox, collab = s.app_host, s.hosts["sandbox"], s.hosts["collab"]
    windows = len(s.visible_windows())

    # Deep messages: refused with a clear error, page-side and natively, and the process stays.
    r = report(s, "var d = []; for (var i = 0; i < %d; i++) d = [d];"
                  "__tolvaneIpc.invoke(%s, d).then(function () { __report('deep', {outcome: 'resolved'}); },"
                  " function (e) { __report('deep', {outcome: String(e)}); })" % (DEEP, json.dumps(KEYBOARD)), "deep")
    s.check(r is not None and r.get("outcome") == "command arguments nested deeper than 64 levels",
            "deep arguments are refused by the page's bridge", r)
    r = report(s, FORGED % (DEEP, DEEP, json.dumps("forged-granted"), json.dumps(KEYBOARD)), "forged-granted")
    s.check(r is not None and r["reply"] == {"ok": False, "error": "command arguments nested deeper than 64 levels"},
            "deep arguments forged past the page's bridge are refused natively", r)
    r = report(s, FORGED % (DEEP, DEEP, json.dumps("forged-ungranted"), json.dumps("plugin:opener|open_url")),
               "forged-ungranted")
    s.check(r is not None and r["reply"]["ok"] is False and "not allowed" in r["reply"]["error"],
            "an ungranted command with deep arguments gets the access error", r)
    s.check(s.app.poll() is None and s.marker("alive"), "the application lives on")

    # document.domain: the web app's page cannot relax it.
    r = report(s, "try { document.domain = %s; } catch (e) {} __report('domain', {domain: document.domain})"
               % json.dumps(app.split(".", 1)[1]), "domain")
    s.check(r is not None and r.get("domain") == app, "the web app's page keeps its own document.domain", r)

    # A remote page cannot load the asset scheme.
    r = report(s, "var sc = document.createElement('script'); sc.src = 'tolvane-asset://localhost/index.html';"
                  "sc.onload = function () { __report('asset', {loaded: true}); };"
                  "sc.onerror = function () { __report('asset', {loaded: false}); };"
                  "document.head.appendChild(sc)", "asset")
    s.check(r is not None and r.get("loaded") is False, "a remote page cannot load tolvane-asset://localhost/", r)

    # Without a click the top frame opens no window.
    r = report(s, "__report('top-open', {isNull: window.open('https://%s/tab-without-click') === null})" % app,
               "top-open")
    s.check(r is not None and r.get("isNull") and s.standin.wait_request(
        lambda q: q["path"].startswith("/tab-without-click"), 1.0) is None, "window.open without a click opens nothing", r)

    # Embedded frames: one of a sibling host, one of a host outside the web app that then navigates
    # itself. They load as in a browser, open nothing, and cannot reach the bridge, not even when
    # the page that embeds them tries to relax its domain to theirs.
    second = "https://%s/frame-probe?second=1" % collab
    outside = "https://%s/frame-probe?next=%s" % (collab, quote(second, safe=""))
    since = time.time()
    s.command("location.href = '/chat?frame=' + encodeURIComponent(%s) + '&frame=' + encodeURIComponent(%s)"
              % (json.dumps("https://%s/frame-probe" % sandbox), json.dumps(outside)))
    s.require(s.standin.wait_report(lambda r: r.get("type") == "loaded" and "frame=" in r.get("href", ""),
                                    e2e.LOAD_TIMEOUT, since), "the page with the frames loads")
    s.command("try { document.domain = %s; } catch (e) {}" % json.dumps(app.split(".", 1)[1]))
    probes = lambda: [p for p in s.standin.reports_matching(lambda r: r.get("type") == "frame-probe" and r["at"] >= since)]
    s.poll(lambda: len(probes()) >= 3, e2e.LOAD_TIMEOUT)
    by_host = {}
    for p in probes():
        by_host.setdefault(p["host"], []).append(p)
    sib = (by_host.get(sandbox) or [None])[0]
    s.check(sib is not None and sib["top"] is False and sib["domain"] == sandbox and sib["parentBridge"] == "closed"
            and "call" not in sib, "a sibling host's frame cannot relax its domain nor reach the bridge", sib)
    out = by_host.get(collab) or []
    s.check(len(out) == 2 and all(p["top"] is False for p in out) and out[1]["href"] == second,
            "a frame of a host outside the web app loads, and navigates itself, in the frame", out)
    s.check(all(p["opened"] is False for p in out + ([sib] if sib else [])), "window.open in a frame gives nothing")
    time.sleep(1.0)
    s.check(s.opened() == [], "embedded frames send nothing to the URL opener", s.opened())
    s.check(len(s.visible_windows()) == windows, "embedded frames open no windows", s.visible_windows())
    s.check(not s.standin.reports_matching(lambda r: "/tab-from-frame" in r.get("href", "")),
            "no tab loads what a frame asked for")

    # The top frame's navigation to a host outside goes to the URL opener before any request leaves.
    top_nav = "https://%s/top-nav" % collab
    s.command("__click(%s)" % json.dumps(top_nav))
    s.check(s.wait_opened(top_nav), "the top frame's link outside goes to the URL opener", s.opened())
    s.check(s.marker("after-top-nav"), "the page stays")
    s.check(s.standin.wait_request(lambda r: r["host"] == collab and r["path"] == "/top-nav", 0.5) is None,
            "the refused top-frame navigation sent no request")

    # A deep link while "main" shows a page of the sandbox host: the path goes to the web app only.
    since = time.time()
    s.command("location.href = 'https://%s/page'" % sandbox)
    s.require(s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == sandbox,
                                    e2e.LOAD_TIMEOUT, since), "the sandbox host's page loads in \"main\"")
    r = report(s, FORGED % (DEEP, DEEP, json.dumps("forged-sandbox"), json.dumps(KEYBOARD)), "forged-sandbox",
               sandbox, "/page")
    s.check(r is not None and r["reply"]["ok"] is False and "not allowed" in r["reply"]["error"],
            "deep arguments from the sandbox host get the access error", r)
    since = time.time()
    s.check(s.launch_again("tolvane://open?path=/invite/abc123") == 0, "the deep link's launch ends with status 0")
    loaded = s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == app
                                   and r.get("href") == "https://%s/invite/abc123" % app, e2e.LOAD_TIMEOUT, since)
    s.check(loaded is not None and loaded["top"], "the web app loads the deep link's path in \"main\"")
    s.check(not s.standin.reports_matching(lambda r: r.get("type") == "navigate" and r.get("host") == sandbox),
            "the sandbox page is never handed the path")
    s.check(s.standin.wait_request(lambda r: r["host"] == sandbox and "/invite" in r["path"], 3.5) is None,
            "nothing about the path reaches the sandbox host")
