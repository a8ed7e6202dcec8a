"""The command bridge and the window routing under attack, one check per hole, on the real
application: pages and frames of the test hosts, deep messages, a page of another host in "main",
document.domain, window requests of frames' scripts, embedded frames of hosts outside the web app, and a
remote page reaching for the asset scheme."""

import json
import time
from urllib.parse import quote

import e2e

KEYBOARD = "plugin:tolvane-keyboard|set_accessory_bar_visible"
DEEP = 45000

# The routes a page could try past its bridge's own checks, with 45,000 levels of arguments: the
# events that once carried calls between script worlds, and any script-message handler. None is
# there to answer; what came back within a second is reported as `tag`.
FORGED = """(function () {
  var text = '['.repeat(%d) + ']'.repeat(%d), answers = [];
  addEventListener('__tolvane_ipc_response', function (e) { answers.push(String(e.detail)); });
  dispatchEvent(new CustomEvent('__tolvane_ipc_request', { detail: '4242\\0' + %s + '\\0' + text }));
  var handlers = window.webkit && window.webkit.messageHandlers;
  var names = handlers ? Object.getOwnPropertyNames(handlers) : [];
  names.forEach(function (n) {
    try { Promise.resolve(handlers[n].postMessage(text)).then(function (v) { answers.push(String(v)); }); } catch (e) {}
  });
  setTimeout(function () { __report(%s, { answers: answers, handlers: names.length }); }, 1000);
})()"""
# A call through the page's bridge whose outcome is reported as `tag`.
CALL = ("__tolvaneIpc.invoke(%s, {}).then(function (v) { __report(%s, {reply: {ok: true, value: v}}); },"
        " function (e) { __report(%s, {reply: {ok: false, error: String(e)}}); })")


def call(command, tag):
    return CALL % (json.dumps(command), json.dumps(tag), json.dumps(tag))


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
    r = report(s, FORGED % (DEEP, DEEP, json.dumps(KEYBOARD), json.dumps("forged-granted")), "forged-granted")
    s.check(r is not None and r["answers"] == [] and r["handlers"] == 0,
            "no route past the page's bridge answers the page", r)
    r = report(s, call("plugin:opener|open_url", "ungranted"), "ungranted")
    s.check(r is not None and r["reply"]["ok"] is False and "not allowed" in r["reply"]["error"],
            "an ungranted command gets the access error", r)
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
    # itself. They load as in a browser, open nothing without a click, and cannot reach the bridge,
    # not even when the page that embeds them tries to relax its domain to theirs.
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
    s.check(all(p["opened"] is False for p in out + ([sib] if sib else [])),
            "window.open in a frame without a click gives nothing")

    # The top frame's navigation to a host outside goes to the URL opener before any request leaves.
    top_nav = "https://%s/top-nav" % collab
    s.command("__click(%s)" % json.dumps(top_nav))
    s.check(s.wait_opened(top_nav), "the top frame's link outside goes to the URL opener", s.opened())
    # What the frames' scripts asked for came before: by now it would be in.
    s.check(s.opened() == [top_nav], "embedded frames' scripts send nothing to the URL opener", s.opened())
    s.check(len(s.visible_windows()) == windows, "embedded frames' scripts open no windows", s.visible_windows())
    s.check(not s.standin.reports_matching(lambda r: "/tab-from-frame" in r.get("href", "")),
            "no tab loads what a frame's script asked for")
    s.check(s.marker("after-top-nav"), "the page stays")
    s.check(s.standin.wait_request(lambda r: r["host"] == collab and r["path"] == "/top-nav", 0.5) is None,
            "the refused top-frame navigation sent no request")

    # A deep link while "main" shows a page of the sandbox host: the path goes to the web app only.
    since = time.time()
    s.command("location.href = 'https://%s/page'" % sandbox)
    s.require(s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == sandbox,
                                    e2e.LOAD_TIMEOUT, since), "the sandbox host's page loads in \"main\"")
    r = report(s, call(KEYBOARD, "sandbox-call"), "sandbox-call", sandbox, "/page")
    s.check(r is not None and r["reply"]["ok"] is False and "not allowed" in r["reply"]["error"],
            "a granted command called from the sandbox host's page gets the access error", r)
    since = time.time()
    s.check(s.launch_again("tolvane://open?path=/invite/abc123") == 0, "the deep link's launch ends with status 0")
    loaded = s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == app
                                   and r.get("href") == "https://%s/invite/abc123" % app, e2e.LOAD_TIMEOUT, since)
    s.check(loaded is not None and loaded["top"], "the web app loads the deep link's path in \"main\"")
    s.check(not s.standin.reports_matching(lambda r: r.get("type") == "navigate" and r.get("host") == sandbox),
            "the sandbox page is never handed the path")
    s.check(s.standin.wait_request(lambda r: r["host"] == sandbox and "/invite" in r["path"], 3.5) is None,
            "nothing about the path reaches the sandbox host")
