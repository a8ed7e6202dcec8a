"""A local HTTPS stand-in of the web app for the end-to-end tests.

Serves small pages on the configured hosts (one certificate names them all), records every
request and every report that a page posts back, and hands each page the scripts the test
queues for it (pages poll for them), so that a test can make a page click, open windows and
call the command bridge, and then read what the page saw.
"""

import html
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# How a page posts what it saw back to the stand-in.
REPORT_JS = r"""
  function report(type, data) {
    data = data || {};
    data.type = type;
    data.href = location.href;
    data.top = window.top === window;
    return fetch('/__report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(data), keepalive: true }).catch(function () {});
  }
"""

# Runs `js` on the user's next click anywhere in the middle of the page (a real user gesture);
# needs REPORT_JS.
ON_CLICK_JS = r"""
  window.__onClick = function (js) {
    var b = document.createElement('button');
    b.style.cssText = 'position:fixed;left:0;top:80px;width:100%;height:640px;z-index:2147483647;opacity:0.01';
    b.onclick = function () { b.remove(); try { (0, eval)(js); } catch (e) { report('error', { message: String(e) }); } };
    document.body.appendChild(b);
    report('armed');
  };
"""

HARNESS_JS = r"""
(function () {""" + REPORT_JS + r"""
  window.__report = report;
  window.__tolvaneNavigate = function (path) {
    report('navigate', { path: path, complete: document.readyState === 'complete' });
    var shown = document.getElementById('path');
    if (shown) shown.textContent = location.host + path;
  };
  window.__call = function (tag, cmd, args) {
    var b = window.__tolvaneIpc;
    if (!b || typeof b.invoke !== 'function') { report('call', { tag: tag, outcome: 'no-bridge' }); return; }
    b.invoke(cmd, args).then(
      function (v) { report('call', { tag: tag, outcome: 'resolved', value: v === undefined ? null : v }); },
      function (e) { report('call', { tag: tag, outcome: 'rejected', error: String(e) }); });
  };
""" + ON_CLICK_JS + r"""
  window.__click = function (href, target) {
    var a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    a.textContent = href;
    document.body.appendChild(a);
    a.click();
  };
  function loaded() {
    report('loaded', {
      macChrome: document.documentElement.getAttribute('data-mac-chrome'),
      bridge: typeof window.__tolvaneIpc,
      title: document.title, ua: navigator.userAgent, w: innerWidth, h: innerHeight
    });
  }
  if (document.readyState === 'complete') loaded(); else addEventListener('load', loaded);
  var button = document.getElementById('band-button');
  if (button) button.addEventListener('click', function () { report('band-button'); });
  if (window.top !== window) return;
  (function poll() {
    fetch('/__cmd?path=' + encodeURIComponent(location.pathname), { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (list) {
        list.forEach(function (js) {
          try { (0, eval)(js); } catch (e) { report('error', { message: String(e), js: js }); }
        });
        setTimeout(poll, 150);
      }, function () { setTimeout(poll, 500); });
  })();
})();
"""

PAGE = """<!doctype html>
<html lang="de"><head><meta charset="utf-8"><title>{title}</title>
<style>
html, body {{ margin: 0; height: 100%; font-family: sans-serif; background: #f4f6fb; color: #18213a; }}
header {{ position: fixed; top: 0; left: 0; right: 0; height: 48px; background: #dde3f3; }}
#band-button {{ position: fixed; top: 2px; left: 420px; height: 22px; }}
main {{ padding: calc(var(--mac-chrome-top, 0px) + 12px) 24px 12px; }}
</style></head>
<body><header></header><button id="band-button">Band</button>
<main><h1>Tolvane stand-in</h1><p id="path">{host}{path}</p>{extra}</main>
<script src="/__harness.js"></script></body></html>
"""

FRAME_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>frame</title></head><body><script>
(function () {
  var seen = [];
  seen.push('own:' + typeof window.__tolvaneIpc);
  try { seen.push('parent:' + typeof parent.__tolvaneIpc); } catch (e) { seen.push('parent:closed'); }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var names = handlers ? Object.getOwnPropertyNames(handlers) : [];
  seen.push('handlers:' + names.length);
  function done(outcome) {
    fetch('/__report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ type: 'frame', href: location.href, seen: seen.join(','), outcome: outcome }) });
  }
  var tries = [];
  ['tolvaneIpc', 'tolvane', 'ipc'].forEach(function (name) {
    try {
      var p = window.webkit.messageHandlers[name].postMessage(JSON.stringify({
        cmd: 'plugin:tolvane-keyboard|set_accessory_bar_visible', args: { visible: true }, url: document.referrer }));
      tries.push(Promise.resolve(p).then(function (v) { return 'answered:' + v; }, function (e) { return 'refused'; }));
    } catch (e) { tries.push(Promise.resolve('unreachable')); }
  });
  try { window.dispatchEvent(new CustomEvent('__tolvane_ipc_request', { detail: JSON.stringify({ id: 1,
    cmd: 'plugin:tolvane-keyboard|set_accessory_bar_visible', args: { visible: true } }) })); } catch (e) {}
  Promise.all(tries).then(function (r) { setTimeout(function () { done(r.join(',')); }, 300); });
})();
</script></body></html>
"""


# An embedded frame that tries what an embedded frame must not do: open windows (by script and by
# a targeted link), relax document.domain and, for three seconds (while the top page may relax
# its own), reach the top page's command bridge through it. With ?next=URL it then, having
# reported, navigates itself there.
FRAME_PROBE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body>
<a id="fl" target="_blank" href="https://{app}/tab-from-frame-link">x</a><script>
(function () {{
  var r = {{ type: 'frame-probe', href: location.href, top: window.top === window }};
  var next = new URLSearchParams(location.search).get('next');
  function send() {{
    fetch('/__report', {{ method: 'POST', headers: {{ 'Content-Type': 'application/json' }}, body: JSON.stringify(r) }})
      .then(function () {{ if (next) location.href = next; }});
  }}
  var w = null;
  try {{ w = window.open('https://{app}/tab-from-frame'); }} catch (e) {{}}
  r.opened = w !== null;
  document.getElementById('fl').click();
  try {{ document.domain = location.hostname.split('.').slice(1).join('.'); }} catch (e) {{ r.domainError = String(e); }}
  r.domain = document.domain;
  (function attempt(n) {{
    try {{ r.parentBridge = typeof parent.__tolvaneIpc; }} catch (e) {{ r.parentBridge = 'closed'; }}
    if (r.parentBridge === 'object') {{
      parent.__tolvaneIpc.invoke('plugin:tolvane-keyboard|set_accessory_bar_visible', {{ visible: true }}).then(
        function () {{ r.call = 'resolved'; send(); }}, function (e) {{ r.call = 'rejected: ' + e; send(); }});
    }} else if (n < 30) setTimeout(function () {{ attempt(n + 1); }}, 100);
    else send();
  }})(0);
}})();
</script></body></html>
"""


# A frame that is one big link to ?href=, with ?target= (default _blank), for a real click inside it.
FRAME_LINK_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>link</title><style>
html, body {{ margin: 0; height: 100%; }} a {{ display: block; width: 100%; height: 100%; background: #c8e6c9; }}
</style></head><body><a target="{target}" href="{href}">link</a></body></html>
"""


class StandIn:
    def __init__(self, cert, key, hosts, port=443, pages=None):
        """pages, when given, may serve a GET itself: pages(host, path, query) returns (body, headers) or None."""
        self.hosts = hosts
        self.requests = []
        self.reports = []
        self.commands = {}
        self.silent_updates = threading.Event()  # set: the update endpoint never answers
        self.refused = set()  # (host, path): such a GET gets no answer, its connection is closed
        self.pollers = {}
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def host(self):
                return (self.headers.get("Host") or "").split(":")[0]

            def send(self, status, body=b"", ctype="text/html; charset=utf-8", headers=None):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def do_GET(self):
                parts = urlsplit(self.path)
                host = self.host()
                with stand_in.lock:
                    stand_in.requests.append({"host": host, "path": self.path,
                                              "ua": self.headers.get("User-Agent", ""), "at": time.time()})
                    stand_in.cond.notify_all()
                with stand_in.lock:
                    refuse = (host, parts.path) in stand_in.refused
                if refuse:
                    self.close_connection = True
                    return
                if parts.path == "/__redirect":
                    # 302 to ?to=, whatever it names.
                    target = parse_qs(parts.query).get("to", [""])[0]
                    return self.send(302, headers={"Location": target})
                if parts.path == "/frame-link":
                    query = parse_qs(parts.query)
                    return self.send(200, FRAME_LINK_PAGE.format(
                        href=html.escape(query.get("href", [""])[0]),
                        target=html.escape(query.get("target", ["_blank"])[0])).encode())
                if parts.path == "/__harness.js":
                    return self.send(200, HARNESS_JS.encode(), "text/javascript")
                if parts.path == "/__cmd":
                    # With wait=S the answer waits up to S seconds for a script: a page that
                    # polls this way costs nothing while idle. Only the latest poll of a page
                    # takes scripts; an earlier one belongs to a page that is gone.
                    query = parse_qs(parts.query)
                    key = host + query.get("path", [""])[0]
                    end = time.time() + min(float(query.get("wait", ["0"])[0]), 60.0)
                    me = object()
                    with stand_in.lock:
                        stand_in.pollers[key] = me
                        while not stand_in.commands.get(key) and time.time() < end:
                            stand_in.cond.wait(end - time.time())
                        queued = stand_in.commands.pop(key, []) if stand_in.pollers.get(key) is me else []
                    return self.send(200, json.dumps(queued).encode(), "application/json")
                own = pages(host, parts.path, parse_qs(parts.query)) if pages else None
                if own is not None:
                    body, headers = own
                    return self.send(200, body, headers.pop("Content-Type", "text/html; charset=utf-8"), headers)
                if parts.path.startswith("/app-updates/"):
                    if stand_in.silent_updates.is_set():
                        threading.Event().wait()  # holds the connection open, answering nothing
                    return self.send(204)
                if parts.path.startswith("/files/"):
                    body = ("Bericht von %s\n" % host).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Disposition", 'attachment; filename="%s"' % parts.path[7:])
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if parts.path == "/favicon.ico":
                    return self.send(404)
                if parts.path == "/frame":
                    return self.send(200, FRAME_PAGE.encode())
                if parts.path == "/frame-probe":
                    return self.send(200, FRAME_PROBE_PAGE.format(app=stand_in.hosts["app"]).encode())
                query = parse_qs(parts.query)
                title = query.get("title", ["Chat"])[0]
                extra = ""
                for src in query.get("frame", []):
                    extra += '<iframe src="%s" width="400" height="80"></iframe>' % html.escape(src)
                page = PAGE.format(title=title, host=host, path=parts.path, extra=extra)
                self.send(200, page.encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                if urlsplit(self.path).path != "/__report":
                    return self.send(404)
                try:
                    data = json.loads(body or b"{}")
                except ValueError:
                    data = {"type": "bad-report"}
                data["host"] = self.host()
                data["at"] = time.time()
                with stand_in.lock:
                    stand_in.reports.append(data)
                    stand_in.cond.notify_all()
                self.send(204)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()

    def refuse(self, host, path, on=True):
        """While on, every GET of `path` on `host` is met with a closed connection."""
        with self.lock:
            (self.refused.add if on else self.refused.discard)((host, path))

    def queue(self, host, path, js):
        with self.lock:
            self.commands.setdefault(host + path, []).append(js)
            self.cond.notify_all()

    def wait_report(self, pred, timeout, after=0.0):
        """The first report (posted after `after`) for which pred holds, or None."""
        end = time.time() + timeout
        with self.lock:
            while True:
                for r in self.reports:
                    if r["at"] >= after and pred(r):
                        return r
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_request(self, pred, timeout):
        end = time.time() + timeout
        with self.lock:
            while True:
                for r in self.requests:
                    if pred(r):
                        return r
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def reports_matching(self, pred):
        with self.lock:
            return [r for r in self.reports if pred(r)]
