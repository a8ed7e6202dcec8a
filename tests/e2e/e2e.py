#!/usr/bin/env python3
"""End-to-end tests: the real application under Xvfb against a local HTTPS stand-in of the web app.

Each case runs in network and mount namespaces of its own (so root is needed): loopback only,
the configured hosts on 127.0.0.1 through a bind-mounted /etc/hosts, and a CA bundle with a test
CA made now, bind-mounted over the system bundle, so that WebKit trusts the stand-in. Nothing
global on the machine changes. The URL opener is observed through the desktop's own mechanism:
a recorder application is the default handler of https, http, mailto and ftp in private XDG
folders. A small window manager runs so that moves and maximising can be observed.

Exit status: 0 all checks passed, 1 a check failed, 77 skipped (no root or no namespaces).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import StandIn  # noqa: E402

EXPECTED_UA = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)"
               " TolvaneApp/0.5.0 (macos)")
FOREIGN = "elsewhere.invalid"  # a host outside the web app's, never resolved
SCREEN = (1600, 1000)
LOAD_TIMEOUT = 45
STEP_TIMEOUT = 20
PAGE_BACKGROUND = (244, 246, 251)  # the stand-in page's background, #f4f6fb


def sh(*cmd, check=True, capture=True, timeout=30, env=None):
    r = subprocess.run(cmd, capture_output=capture, text=True, timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r.stdout if capture else ""


def grab(s, win):
    """The window's pixels: width, height and the RGB bytes row by row."""
    data = subprocess.run(["import", "-window", win, "-depth", "8", "ppm:-"], capture_output=True, timeout=30,
                          env=dict(os.environ, DISPLAY=s.display), check=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise RuntimeError("not an 8-bit PPM: %r" % fields)
    return int(fields[1]), int(fields[2]), data[at + 1:]


def middle(picture):
    width, height, pixels = picture
    at = ((height // 2) * width + width // 2) * 3
    return tuple(pixels[at:at + 3])


class Failed(Exception):
    pass


class Session:
    def __init__(self, opts):
        self.opts = opts
        self.hosts = opts.hosts
        self.app_host = opts.hosts["app"]
        self.api_host = opts.hosts["api"]
        self.work = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.artifacts = opts.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        self.failures = []
        self.procs = []
        self.app = None
        self.main_window = None
        self.offset = None

    # ------------------------------------------------------------ set-up

    def set_up(self, pages=None):
        """pages: the stand-in's own pages, if any (see StandIn)."""
        self.serve_web_app(pages)
        self.start_display()
        self.make_desktop()

    def serve_web_app(self, pages=None):
        """The test hosts on the loopback device, trusted through the test CA, served by the stand-in."""
        sh("ip", "link", "set", "lo", "up")
        # getaddrinfo(AI_ADDRCONFIG), as GLib's resolver asks, wants an IPv4 address besides 127.0.0.1.
        sh("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")
        self.make_certificates()
        hosts = os.path.join(self.work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost %s\n::1 localhost\n" % " ".join(sorted(set(self.hosts.values()))))
        sh("mount", "--bind", hosts, "/etc/hosts")
        bundle = os.path.join(self.work, "ca-bundle.crt")
        shutil.copy(os.path.join(self.work, "ca.pem"), bundle)
        sh("mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt")
        # The application's guard lives in the user's /run/user/<uid> when that exists: an empty one of
        # our own, so that every case has its own guard in its $XDG_RUNTIME_DIR.
        if os.path.isdir("/run/user"):
            sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/user")

        self.standin = StandIn(os.path.join(self.work, "server.pem"), os.path.join(self.work, "server.key"),
                               self.hosts, pages=pages)
        self.standin.start()

    def make_certificates(self):
        w = self.work
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", w + "/ca.key", "-out", w + "/ca.pem", "-days", "2", "-subj", "/CN=Tolvane E2E Test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", w + "/server.key", "-out", w + "/server.csr", "-subj", "/CN=" + self.app_host)
        with open(w + "/ext.cnf", "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n" % ",".join("DNS:" + h for h in sorted(set(self.hosts.values()))))
        sh("openssl", "x509", "-req", "-in", w + "/server.csr", "-CA", w + "/ca.pem", "-CAkey", w + "/ca.key",
           "-CAcreateserial", "-out", w + "/server.pem", "-days", "2", "-extfile", w + "/ext.cnf")

    def start_display(self):
        r, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "%dx%dx24" % SCREEN,
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=open(self.work + "/xvfb.log", "w"))
        os.close(wfd)
        self.procs.append(xvfb)
        number = b""
        deadline = time.time() + 20
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.display, HOME=self.work)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                              stderr=open(self.work + "/openbox.log", "w"))
        self.procs.append(wm)
        self.poll(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False),
                  20, "the window manager did not start")

    def make_desktop(self):
        w = self.work
        for d in ("home", "config", "data/applications", "cache", "runtime"):
            os.makedirs(os.path.join(w, d), exist_ok=True)
        os.chmod(w + "/runtime", 0o700)
        self.opened_log = w + "/opened.log"
        recorder = w + "/record-url"
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_log)
        os.chmod(recorder, 0o755)
        schemes = ["http", "https", "mailto", "ftp"]
        with open(w + "/data/applications/e2e-recorder.desktop", "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=E2E Recorder\nExec=%s %%u\nNoDisplay=true\n"
                    "MimeType=%s\n" % (recorder, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        os.makedirs(w + "/home/Downloads", exist_ok=True)
        with open(w + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        with open(w + "/config/mimeapps.list", "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write("x-scheme-handler/%s=e2e-recorder.desktop\n" % s)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "HOME": w + "/home",
            "XDG_CONFIG_HOME": w + "/config",
            "XDG_DATA_HOME": w + "/data",
            "XDG_CACHE_HOME": w + "/cache",
            "XDG_RUNTIME_DIR": w + "/runtime",
            "XDG_DATA_DIRS": w + "/prefix/share:/usr/local/share:/usr/share",
            "GIO_USE_VFS": "local",
            "GSETTINGS_BACKEND": "memory",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def tear_down(self):
        if self.app is not None and self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        try:
            self.standin.stop()
            with open(os.path.join(self.artifacts, "%s-standin.json" % self.opts.case), "w") as f:
                json.dump({"requests": self.standin.requests, "reports": self.standin.reports}, f, indent=1)
        except Exception:
            pass
        for name in ("app.log", "xvfb.log", "openbox.log"):
            src = os.path.join(self.work, name)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(self.artifacts, "%s-%s" % (self.opts.case, name)))
        shutil.rmtree(self.work, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def check(self, ok, what, detail=""):
        print("%s - %s%s" % ("ok" if ok else "FAIL", what, (": " + str(detail)) if (detail and not ok) else ""),
              flush=True)
        if not ok:
            self.failures.append(what)
        return ok

    def require(self, ok, what, detail=""):
        if not self.check(ok, what, detail):
            raise Failed(what)

    def poll(self, cond, timeout, message=None):
        end = time.time() + timeout
        while time.time() < end:
            try:
                v = cond()
            except Exception:
                v = None
            if v:
                return v
            time.sleep(0.1)
        if message:
            raise RuntimeError(message)
        return None

    def x(self, *cmd, check=True):
        return sh(*cmd, check=check, env=dict(os.environ, DISPLAY=self.display))

    def start_app(self, *args):
        log = open(self.work + "/app.log", "a")
        self.app_started = time.time()
        self.app = subprocess.Popen([self.opts.app, *args], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        loaded = self.standin.wait_report(self.is_main_page("loaded"), LOAD_TIMEOUT)
        self.require(loaded is not None, "the main window loads the start page")
        self.main_window = self.poll(lambda: (self.visible_windows() or [None])[0], STEP_TIMEOUT)
        self.require(self.main_window is not None, "the main window is on the screen")
        return loaded

    def launch_again(self, *args):
        r = subprocess.run([self.opts.app, *args], env=self.env, capture_output=True, text=True, timeout=30)
        return r.returncode

    def is_main_page(self, type_, path="/chat"):
        prefix = "https://%s%s" % (self.app_host, path)
        return lambda r: r.get("type") == type_ and r.get("href", "").startswith(prefix) and r.get("top")

    def command(self, js, host=None, path="/chat"):
        self.standin.queue(host or self.app_host, path, js)

    def wait_page_size(self, size, seen, path="/chat"):
        """Asks the page at `path` for its inner size until it is `size`; what it said goes to `seen`."""
        def asked():
            since = time.time()
            self.command("__report('size', {w: innerWidth, h: innerHeight})", path=path)
            r = self.standin.wait_report(lambda r: r.get("type") == "size" and r["href"].split("?")[0].endswith(path),
                                         STEP_TIMEOUT, since)
            seen.append(r and (r["w"], r["h"]))
            return seen[-1] == size
        return self.poll(asked, STEP_TIMEOUT)

    def marker(self, name, host=None, path="/chat"):
        """Round trip through the page: true once the page reported `name`."""
        since = time.time()
        self.command("__report(%s)" % json.dumps(name), host, path)
        return self.standin.wait_report(lambda r: r.get("type") == name, STEP_TIMEOUT, since) is not None

    def gesture(self, js, host=None, path="/chat"):
        """Runs `js` in the page from a real click of the user (xdotool) in the middle of the window."""
        since = time.time()
        self.command("__onClick(%s)" % json.dumps(js), host, path)
        self.require(self.standin.wait_report(lambda r: r.get("type") == "armed", STEP_TIMEOUT, since),
                     "the page waits for a click")
        x, y, w, h = self.geometry(self.main_window)
        # Not --sync: it waits for a move that never comes when the pointer is there already.
        self.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "sleep", "0.1", "click", "1")

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def wait_opened(self, url, timeout=STEP_TIMEOUT):
        return self.poll(lambda: url in self.opened(), timeout)

    def sentinel_link(self, name):
        """A link to another site clicked after whatever must open nothing: the URL opener's calls
        come in order, so once it has this one, an earlier call would be there too."""
        url = "https://%s/sentinel-%s" % (FOREIGN, name)
        self.command("__click(%s)" % json.dumps(url))
        self.require(self.wait_opened(url), "the sentinel link %s goes to the URL opener" % name, self.opened())
        return url

    def opened_only(self, before, sentinel):
        """True when the URL opener got nothing since `before` but the sentinel."""
        return self.opened()[len(before):] == [sentinel]

    def wait_drawn(self, win, colour, timeout=LOAD_TIMEOUT):
        """Waits until the middle of the window shows `colour` (the page, not the theme's grey)."""
        return self.poll(lambda: middle(grab(self, win)) == colour, timeout)

    def visible_windows(self):
        out = self.x("xdotool", "search", "--onlyvisible", "--pid", str(self.app.pid), check=False)
        return [w for w in out.split()]

    def window_name(self, win):
        return self.x("xdotool", "getwindowname", win, check=False).rstrip("\n")

    def geometry(self, win):
        out = self.x("xdotool", "getwindowgeometry", "--shell", win)
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def maximised(self, win):
        state = self.x("xprop", "-id", win, "_NET_WM_STATE", check=False)
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def mouse(self, *ops):
        self.x("xdotool", *ops)

    def calibrate(self):
        """Screen position of the page's (0, 0): a click low in the page reports where it landed."""
        x, y, w, h = self.geometry(self.main_window)
        since = time.time()
        self.command("document.addEventListener('mousedown', function (e) {"
                     " __report('press', {cx: e.clientX, cy: e.clientY, sx: e.screenX, sy: e.screenY}); }, true);"
                     " __report('listening')")
        self.require(self.standin.wait_report(lambda r: r.get("type") == "listening", STEP_TIMEOUT, since),
                     "the page listens to presses")
        since = time.time()
        sx, sy = x + w // 2, y + h // 2
        self.mouse("mousemove", "--sync", str(sx), str(sy), "click", "1")
        press = self.standin.wait_report(lambda r: r.get("type") == "press", STEP_TIMEOUT, since)
        self.require(press is not None, "a click reaches the page")
        self.offset = (sx - press["cx"], sy - press["cy"])

    def at(self, cx, cy):
        """The screen point of the page point (cx, cy) of the main window as it is now."""
        x0, y0, _, _ = self.geometry(self.main_window)
        return x0 + self.offset_in_window[0] + cx, y0 + self.offset_in_window[1] + cy

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        self.x("import", "-window", "root", path)
        return path


# ---------------------------------------------------------------- cases

def case_window(s):
    loaded = s.start_app()
    get = s.standin.wait_request(lambda r: r["host"] == s.app_host and r["path"] == "/chat", 1)
    s.check(get is not None and get["ua"] == EXPECTED_UA, "START_URL is requested with the application's user agent",
            get and get["ua"])
    s.check(loaded.get("ua") == EXPECTED_UA, "the page sees the same user agent", loaded.get("ua"))
    s.check((loaded.get("w"), loaded.get("h")) == (1280, 860), "the page gets 1280 x 860",
            (loaded.get("w"), loaded.get("h")))
    s.check(loaded.get("macChrome") == "overlay", "data-mac-chrome is \"overlay\" on the web app's page",
            loaded.get("macChrome"))
    s.check(loaded.get("bridge") == "object", "the page has the command bridge", loaded.get("bridge"))
    s.check(s.poll(lambda: s.window_name(s.main_window) == "Chat", STEP_TIMEOUT),
            "the window title follows the page title", s.window_name(s.main_window))

    x, y, w, h = s.geometry(s.main_window)
    s.check(abs(x + w / 2 - SCREEN[0] / 2) <= 2 and abs(y + h / 2 - SCREEN[1] / 2) <= 2,
            "the main window opens centred", (x, y, w, h))
    s.check(s.wait_drawn(s.main_window, PAGE_BACKGROUND), "the page is drawn in the window")
    s.screenshot("main.png")

    s.command("document.title = '  Neuer Titel \\u00a0 '")
    s.check(s.poll(lambda: s.window_name(s.main_window) == "Neuer Titel", STEP_TIMEOUT),
            "blanks around the page title are trimmed", s.window_name(s.main_window))
    s.command("document.title = '   '")
    s.check(s.poll(lambda: s.window_name(s.main_window) == "Tolvane", STEP_TIMEOUT),
            "a blank page title gives \"Tolvane\"", s.window_name(s.main_window))

    # Where the page's (0, 0) lies inside the window.
    s.calibrate()
    x, y, _, _ = s.geometry(s.main_window)
    s.offset_in_window = (s.offset[0] - x, s.offset[1] - y)

    # A press in the top band, then a move: the window follows the mouse. The window manager moves
    # it only on motion that comes after it took the drag over, whenever that is: the pointer keeps
    # twitching by a pixel at its goal until the window is there.
    bx, by = s.at(150, 10)
    s.mouse("mousemove", "--sync", str(bx), str(by), "mousedown", "1")
    for i in range(1, 7):
        s.mouse("mousemove", "--sync", str(bx + 20 * i), str(by + 15 * i))
    goal = (x + 120, y + 90)
    twitch = [0]

    def arrived():
        twitch[0] ^= 1
        s.mouse("mousemove", "--sync", str(bx + 120 + twitch[0]), str(by + 90))
        nx, ny, _, _ = s.geometry(s.main_window)
        return abs(nx - goal[0]) <= 12 and abs(ny - goal[1]) <= 12

    dragged = s.poll(arrived, STEP_TIMEOUT)
    s.mouse("mouseup", "1")
    s.check(dragged, "a press in the top band drags the window", (x, y, "->", s.geometry(s.main_window)[:2]))

    # The same on the button in the band: the window stays, the button gets its click. The click
    # comes after the press and the moves, so once the page has it, the application has seen them.
    x, y, _, _ = s.geometry(s.main_window)
    bx, by = s.at(440, 12)
    s.mouse("mousemove", "--sync", str(bx), str(by), "mousedown", "1")
    for i in range(1, 7):
        s.mouse("mousemove", "--sync", str(bx + 20 * i), str(by + 15 * i))
    s.mouse("mouseup", "1")
    since = time.time()
    s.mouse("mousemove", "--sync", str(bx), str(by), "click", "1")
    s.check(s.standin.wait_report(lambda r: r.get("type") == "band-button", STEP_TIMEOUT, since) is not None,
            "the button in the band gets its click")
    s.check(s.geometry(s.main_window)[:2] == (x, y), "a press on a button in the band does not drag",
            (x, y, "->", s.geometry(s.main_window)[:2]))

    # Input pacing, not a wait for the application: the next click must come later than the
    # double-click time after the last one, so that it starts a click of its own.
    def settle():
        time.sleep(1.0)
        s.mouse("mousemove", "--sync", "5", "5")
        time.sleep(0.3)

    # A double click in the band zooms; another one returns.
    bx, by = s.at(150, 10)
    s.mouse("mousemove", "--sync", str(bx), str(by), "click", "--repeat", "2", "--delay", "120", "1")
    s.check(s.poll(lambda: s.maximised(s.main_window), STEP_TIMEOUT), "a double click in the band maximises")
    # Well apart from the first, so that no click of it counts as a third one.
    settle()
    bx, by = s.at(150, 10)
    s.mouse("mousemove", "--sync", str(bx), str(by), "click", "--repeat", "2", "--delay", "120", "1")
    s.check(s.poll(lambda: not s.maximised(s.main_window), STEP_TIMEOUT), "a second double click restores")
    settle()
    since = time.time()
    s.command("document.addEventListener('dblclick', function () { __report('dblclick'); }, true);"
              " __report('dblclick-listening')")
    s.require(s.standin.wait_report(lambda r: r.get("type") == "dblclick-listening", STEP_TIMEOUT, since),
              "the page listens to double clicks")
    bx, by = s.at(150, 300)
    s.mouse("mousemove", "--sync", str(bx), str(by), "click", "--repeat", "2", "--delay", "120", "1")
    s.check(s.standin.wait_report(lambda r: r.get("type") == "dblclick", STEP_TIMEOUT, since) is not None,
            "the double click below the band reaches the page")
    s.check(s.marker("after-dblclick") and not s.maximised(s.main_window),
            "a double click below the band does not maximise")

    # The window cannot be made smaller than its minimum size.
    s.x("xdotool", "windowsize", s.main_window, "400", "300", check=False)
    sizes = []
    s.check(s.wait_page_size((900, 600), sizes), "the page keeps at least 900 x 600", sizes[-3:])

    # Another host of the web app: no marker, the bridge all the same.
    since = time.time()
    s.command("location.href = 'https://%s/page'" % s.api_host)
    api = s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == s.api_host, LOAD_TIMEOUT,
                                since)
    s.require(api is not None, "the web app's API host loads in the window")
    s.check(api.get("macChrome") is None, "no data-mac-chrome on another host", api.get("macChrome"))
    s.check(api.get("bridge") == "object", "the command bridge is there on every top-level page", api.get("bridge"))

    # Closing "main" hides it; the process goes on; a second launch brings it back.
    s.x("wmctrl", "-ic", s.main_window)
    s.check(s.poll(lambda: not s.visible_windows(), STEP_TIMEOUT), "closing the main window hides it")
    s.check(s.launch_again() == 0, "a second launch without arguments ends with status 0")
    s.check(s.app.poll() is None, "the application keeps running with the window hidden")
    s.check(s.poll(lambda: s.visible_windows(), STEP_TIMEOUT), "a second launch shows the hidden window")


def case_links(s):
    s.start_app()
    foreign = "https://%s/article?x=1" % FOREIGN
    s.command("__click(%s)" % json.dumps(foreign))
    s.check(s.wait_opened(foreign), "a link to another host goes to the URL opener", s.opened())
    s.check(s.marker("still-here"), "the page stays after the link")

    s.command("__click('mailto:someone@%s')" % FOREIGN)
    s.check(s.wait_opened("mailto:someone@%s" % FOREIGN), "a mailto link goes to the URL opener", s.opened())

    # Windows come only from a user's click.
    blank_target = "https://%s/blank-target" % FOREIGN
    s.gesture("__click(%s, '_blank')" % json.dumps(blank_target))
    s.check(s.wait_opened(blank_target), "a link with target _blank to another site goes to the URL opener")

    before = list(s.opened())
    s.command("__click('ftp://%s/file.bin')" % FOREIGN)
    s.check(s.marker("after-ftp"), "the page stays after an ftp link")
    s.check(s.opened_only(before, s.sentinel_link("after-ftp")), "an ftp link is cancelled and opens nothing",
            s.opened()[len(before):])

    s.command("__click('/files/bericht.txt')")
    saved = s.work + "/home/Downloads/bericht.txt"
    s.check(s.poll(lambda: os.path.exists(saved) and open(saved).read() == "Bericht von %s\n" % s.app_host,
                   STEP_TIMEOUT), "a download is allowed and saved in the default place")
    s.check(s.marker("after-download"), "the page stays after a download")

    popup = "https://%s/popup" % FOREIGN
    since = time.time()
    s.gesture("var w = window.open(%s); __report('open-result', {isNull: w === null})" % json.dumps(popup))
    s.check(s.wait_opened(popup), "window.open of another site goes to the URL opener")
    r = s.standin.wait_report(lambda r: r.get("type") == "open-result", STEP_TIMEOUT, since)
    s.check(r is not None and r.get("isNull") is True, "window.open hands the page no window", r)

    before = list(s.opened())
    since = time.time()
    s.gesture("var b = window.open('about:blank'); __report('blank-result', {isNull: b === null})")
    r = s.standin.wait_report(lambda r: r.get("type") == "blank-result", STEP_TIMEOUT, since)
    nothing = s.opened_only(before, s.sentinel_link("after-blank"))
    s.check(r is not None and r.get("isNull") is True and nothing and len(s.visible_windows()) == 1,
            "window.open of about:blank does nothing", (r, s.opened()[len(before):], s.visible_windows()))

    tab_url = "https://%s/tab-target?title=Tab" % s.app_host
    since = time.time()
    s.gesture("window.open(%s)" % json.dumps(tab_url))
    tab = s.standin.wait_report(lambda r: r.get("type") == "loaded" and "/tab-target" in r.get("href", ""),
                                LOAD_TIMEOUT, since)
    s.check(tab is not None and tab.get("top"), "window.open of a web-app URL opens it in a tab window")
    # It joins the main window's tab group as the selected tab: one window on the screen, titled
    # after the selected tab.
    s.check(s.poll(lambda: [s.window_name(w) for w in s.visible_windows()] == ["Tab"], STEP_TIMEOUT),
            "the tab joins the main window as its selected tab",
            [(w, s.window_name(w)) for w in s.visible_windows()])
    # Its size as it stands once the tab is in place (a moved view may be redrawn at another size
    # for a moment).
    sizes = []
    s.check(tab is not None and tab.get("ua") == EXPECTED_UA and s.wait_page_size((1280, 860), sizes, "/tab-target"),
            "the tab window has the same user agent and size", (tab, sizes[-3:]))
    s.check(tab_url not in s.opened(), "a web-app URL does not go to the URL opener")


KEYBOARD = "plugin:tolvane-keyboard|set_accessory_bar_visible"


def call(s, tag, cmd, args, host=None, path="/chat"):
    since = time.time()
    s.command("__call(%s, %s, %s)" % (json.dumps(tag), json.dumps(cmd), json.dumps(args)), host, path)
    return s.standin.wait_report(lambda r: r.get("type") == "call" and r.get("tag") == tag, STEP_TIMEOUT, since)


def case_bridge(s):
    s.start_app()
    r = call(s, "granted", KEYBOARD, {"visible": True})
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") is None,
            "a granted command from the web app's page in \"main\" is answered with null", r)

    r = call(s, "ungranted", "plugin:opener|open_url", {"url": "https://%s/sneaky" % FOREIGN})
    s.check(r is not None and r.get("outcome") == "rejected", "an ungranted command is refused", r)
    s.check("https://%s/sneaky" % FOREIGN not in s.opened(), "the refused command did nothing")

    r = call(s, "bad-args", KEYBOARD, {"visible": "yes"})
    s.check(r is not None and r.get("outcome") == "rejected" and "visible" in r.get("error", ""),
            "a granted command with a wrong argument gets the argument error", r)

    # A frame of another origin inside the web app's page reaches no bridge at all.
    since = time.time()
    s.command("location.href = '/chat?frame=' + encodeURIComponent('https://%s/frame')" % s.api_host)
    f = s.standin.wait_report(lambda r: r.get("type") == "frame", LOAD_TIMEOUT, since)
    s.check(f is not None and f.get("seen") == "own:undefined,parent:closed,handlers:0"
            and f.get("outcome") == "unreachable,unreachable,unreachable",
            "a frame of another origin cannot reach the command bridge", f)
    s.check(s.marker("after-frame"), "the web app's page still answers")

    since = time.time()
    s.command("location.href = 'https://%s/page'" % s.api_host)
    s.require(s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("host") == s.api_host,
                                    LOAD_TIMEOUT, since), "the API host's page loads")
    r = call(s, "api", KEYBOARD, {"visible": True}, s.api_host, "/page")
    s.check(r is not None and r.get("outcome") == "rejected", "the same command from the API host is refused", r)


def case_deep_links(s):
    since = time.time()
    s.start_app("tolvane://open?path=/settings")
    nav = s.standin.wait_report(lambda r: r.get("type") == "navigate", STEP_TIMEOUT, since)
    s.check(nav is not None and nav.get("path") == "/settings" and nav.get("complete"),
            "a deep link of the first launch reaches the page after its first load", nav)

    since = time.time()
    code = s.launch_again("tolvane://open?path=/tickets")
    s.check(code == 0, "the second launch ends with status 0", code)
    nav = s.standin.wait_report(lambda r: r.get("type") == "navigate" and r.get("path") != "/settings",
                                STEP_TIMEOUT, since)
    s.check(nav is not None and nav.get("path") == "/tickets",
            "a deep link given to a second launch calls __tolvaneNavigate in the page", nav)

    start = "https://%s/auth/v1/authorize?redirect_to=tolvane%%3A%%2F%%2Fauth-callback" % s.api_host
    since = time.time()
    s.command("__call('auth', 'plugin:tolvane-auth|web_auth', %s)"
              % json.dumps({"url": start, "callbackScheme": "tolvane"}))
    s.check(s.wait_opened(start), "web_auth hands the sign-in start URL to the URL opener", s.opened())
    # Closing "main" hides it; the callback must not bring it back.
    s.x("xdotool", "windowactivate", "--sync", s.main_window, check=False)
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+w")
    s.check(s.poll(lambda: not s.visible_windows(), STEP_TIMEOUT), "ctrl+w hides the main window")
    callback = "tolvane://auth-callback?code=abc123&state=x%20y"
    s.check(s.launch_again(callback) == 0, "the callback's launch ends with status 0")
    r = s.standin.wait_report(lambda r: r.get("type") == "call" and r.get("tag") == "auth", STEP_TIMEOUT, since)
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") == callback,
            "the waiting web_auth call is answered with the exact callback URL", r)
    # The page had its answer after the handler focused "main" (or not): a further round trip
    # through the page gives a shown window time to be on the screen.
    s.marker("after-callback")
    s.check(not s.visible_windows(), "the sign-in callback leaves the hidden main window hidden", s.visible_windows())

    # Installed for the desktop, the application is the handler of "tolvane:" links.
    if not s.opts.build_dir:
        return
    prefix = s.work + "/prefix"
    r = subprocess.run(["cmake", "--install", s.opts.build_dir, "--prefix", prefix], env=s.env,
                       capture_output=True, text=True, timeout=120)
    s.require(r.returncode == 0, "the application installs into a prefix", r.stderr)
    s.check(os.access(prefix + "/bin/tolvane", os.X_OK), "the program is installed as bin/tolvane")
    s.check(os.access(prefix + "/libexec/tolvane_app", os.X_OK),
            "the application that bin/tolvane starts is installed in libexec")
    s.check(os.path.exists(prefix + "/share/icons/hicolor/scalable/apps/tolvane.svg"), "the icon is installed")
    handler = sh("xdg-mime", "query", "default", "x-scheme-handler/tolvane", env=s.env).strip()
    s.check(handler == "tolvane.desktop", "the installed desktop entry handles tolvane: links", handler)
    since = time.time()
    opened = subprocess.run(["gio", "open", "tolvane://open?path=/from-desktop"], env=s.env,
                            capture_output=True, text=True, timeout=30)
    s.check(opened.returncode == 0, "the desktop opens a tolvane: link", opened.stderr)
    nav = s.standin.wait_report(lambda r: r.get("type") == "navigate" and r.get("path") == "/from-desktop",
                                STEP_TIMEOUT, since)
    s.check(nav is not None, "a tolvane: link opened by the desktop reaches the running application's page")


def case_menus(s):
    s.start_app()
    s.x("xdotool", "windowactivate", "--sync", s.main_window, check=False)
    for keys, path in (("ctrl+comma", "/settings"), ("ctrl+n", "/chat")):
        since = time.time()
        s.x("xdotool", "key", "--clearmodifiers", keys)
        nav = s.standin.wait_report(lambda r: r.get("type") == "navigate", STEP_TIMEOUT, since)
        s.check(nav is not None and nav.get("path") == path, "%s shows %s in the main window" % (keys, path), nav)

    since = time.time()
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+t")
    tab = s.standin.wait_report(s.is_main_page("loaded"), LOAD_TIMEOUT, since)
    s.check(tab is not None, "ctrl+t opens START_URL in a new tab")

    # Ctrl+Q is the predefined quit: the application ends with status 0.
    s.x("xdotool", "key", "--clearmodifiers", "ctrl+q")
    try:
        code = s.app.wait(STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        code = None
    s.check(code == 0, "ctrl+q ends the application with status 0", code)


CASES = {"window": case_window, "links": case_links, "bridge": case_bridge, "deep_links": case_deep_links,
         "menus": case_menus}


def add_case_modules():
    """Cases may also live in modules of their own: case_NAME.py beside this file, with run(session)."""
    import importlib
    for name in sorted(os.listdir(os.path.dirname(os.path.abspath(__file__)))):
        if name.startswith("case_") and name.endswith(".py"):
            CASES[name[len("case_"):-len(".py")]] = importlib.import_module(name[:-len(".py")]).run


def enter_namespaces():
    """Runs the calling script again in network and mount namespaces of its own.

    None when already inside them; otherwise the inner run's exit status, or 77 when no namespaces
    can be made (no root)."""
    if os.environ.get("TOLVANE_E2E_INSIDE") == "1":
        return None
    if os.geteuid() != 0:
        print("skipped: the namespaces need root")
        return 77
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot make namespaces: " + probe.stderr.decode().strip())
        return 77
    env = dict(os.environ, TOLVANE_E2E_INSIDE="1")
    return subprocess.call(["unshare", "--net", "--mount", "--fork", "--", sys.executable,
                            os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env)


def parse():
    add_case_modules()
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--app", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--build-dir", default="", help="build folder to install from (deep_links case)")
    for name in ("app", "api", "sandbox", "collab", "challenge"):
        p.add_argument("--%s-host" % name, required=True)
    opts = p.parse_args()
    opts.hosts = {n: getattr(opts, "%s_host" % n) for n in ("app", "api", "sandbox", "collab", "challenge")}
    return opts


def main():
    opts = parse()
    outside = enter_namespaces()
    if outside is not None:
        return outside

    s = Session(opts)
    try:
        s.set_up()
        CASES[opts.case](s)
    except Failed:
        pass
    except Exception:
        traceback.print_exc()
        s.failures.append("error")
    finally:
        if s.failures:
            try:
                s.screenshot("%s-failure.png" % opts.case)
            except Exception:
                pass
        s.tear_down()
    print("%s: %d failed" % (opts.case, len(s.failures)))
    return 1 if s.failures else 0


if __name__ == "__main__":
    sys.exit(main())
