#!/usr/bin/env python3
"""The application side by side with a bare WebKitGTK program (bare_webview.cpp).

Both run in turn, the order rotated each round, against the same local HTTPS page in the
end-to-end tests' set-up (network and mount namespaces of their own, a test CA, the hosts on the
loopback device, Xvfb and a window manager; root needed). Each run measures:

  start         exec -> the page's load event (reported by the page to the stand-in); after the
                rounds, further pairs of starts alone (--starts)
  memory        whole-tree RSS and PSS 1.5 s after the load, and the UI process's peak RSS
  idle CPU      the whole tree's CPU time 2-12 s and 20-30 s after the load, with one window and
                again after the page has opened two more (three windows, each on a page that scrolls)
  round trip    1,000 sequential calls of a command that answers at once, timed by the page; the
                page is cross-origin isolated so that performance.now() is fine enough

With --starts-only, only pairs of starts run, each split into its phases as the stand-in sees them
(exec -> the page's request, -> its script's request, -> the load); --wrap runs each program under
a tracer (e.g. "strace -f -ttt -o {out} -e trace=execve,clone3,openat,connect"), {out} naming a
file of its own in the artifacts folder for each start.

and the summary gives each program's median and min-max, and the ratio of the medians.
Exit status: 0 done, 1 a run failed, 77 no namespaces (no root).
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import e2e  # noqa: E402
import standin  # noqa: E402

COMMAND = "plugin:tolvane-keyboard|set_accessory_bar_visible"
CALLS = 1000
WARM_CALLS = 200
IDLE_WINDOWS = ((2.0, 12.0), (20.0, 30.0))
MEMORY_AT = 1.5
LOAD_TIMEOUT = 60

# Every response is cross-origin isolated: that is what gives the page a fine clock.
ISOLATED = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}

PAGE = """<!doctype html>
<html lang="de"><head><meta charset="utf-8"><title>Chat</title>
<style>
body { margin: 0; font-family: sans-serif; background: #f4f6fb; color: #18213a; }
header { height: 48px; background: #dde3f3; }
p { margin: 12px 24px; line-height: 1.4; }
</style></head>
<body><header></header><main>%s</main><script src="/__bench.js"></script></body></html>
""" % "".join("<p>Nachricht %d: Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
              "tempor incididunt ut labore et dolore magna aliqua.</p>" % i for i in range(400))

# The page reports its load, then waits for scripts with a long poll (a page that polls often
# would be the idle load measured). The application's page has its command bridge; the bare
# program's page posts to the bare handler.
PAGE_JS = r"""
(function () {
  var COMMAND = %s;%s  function caller() {
    var ipc = window.__tolvaneIpc;
    if (ipc) return function () { return ipc.invoke(COMMAND, { visible: true }); };
    var port = window.webkit.messageHandlers.bare;
    if (/[?&]v=bare-direct/.test(location.search)) {
      return function () {
        return port.postMessage(JSON.stringify({ cmd: COMMAND, args: { visible: true } })).then(function (reply) {
          var m = JSON.parse(reply);
          return m.ok ? m.value : Promise.reject(m.error);
        });
      };
    }
    return function () { return port.postMessage(JSON.stringify({ cmd: COMMAND, args: { visible: true } })); };
  }
  function calls(n) {
    var call = caller(), times = [], begin = performance.now();
    return new Promise(function (done, fail) {
      (function next() {
        if (times.length === n) { done({ times: times, total: performance.now() - begin }); return; }
        var t = performance.now();
        call().then(function () { times.push(performance.now() - t); next(); }, fail);
      })();
    });
  }
  window.__roundTrip = function (n, warm) {
    calls(warm).then(function () { return calls(n); }).then(function (r) {
      var sorted = r.times.slice().sort(function (a, b) { return a - b; });
      report('round-trip', { n: n, meanUs: 1000 * r.total / n, medianUs: 1000 * sorted[n >> 1],
        isolated: window.crossOriginIsolated === true });
    }, function (e) { report('round-trip', { error: String(e) }); });
  };
  function loaded() {
    report('loaded', { isolated: window.crossOriginIsolated === true, bridge: typeof window.__tolvaneIpc,
      scrolls: document.documentElement.scrollHeight > innerHeight });
  }
  if (document.readyState === 'complete') loaded(); else addEventListener('load', loaded);
  (function poll() {
    fetch('/__cmd?wait=50&path=' + encodeURIComponent(location.pathname + location.search), { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (list) {
        list.forEach(function (js) {
          try { (0, eval)(js); } catch (e) { report('error', { message: String(e), js: js }); }
        });
        poll();
      }, function () { setTimeout(poll, 1000); });
  })();
})();
""" % (json.dumps(COMMAND), standin.REPORT_JS + standin.ON_CLICK_JS)


def pages(host, path, query):
    if path == "/chat":
        return PAGE.encode(), dict(ISOLATED)
    if path == "/__bench.js":
        return PAGE_JS.encode(), dict(ISOLATED, **{"Content-Type": "text/javascript"})
    return None


# ---------------------------------------------------------------- the process tree

def children_of():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        out.setdefault(ppid, []).append(int(name))
    return out


def tree(root):
    kids = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(kids.get(pid, []))
    return pids


def cpu_ns(pids):
    """CPU time of each live thread of the processes, in ns (schedstat: finer than clock ticks)."""
    out = {}
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    out[(pid, tid)] = int(f.read().split()[0])
            except OSError:
                pass
    return out


def rollup(pid):
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
                    values[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return values


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def sleep_until(t):
    left = t - time.time()
    if left > 0:
        time.sleep(left)


def comm(pid, tid=None):
    path = "/proc/%d/comm" % pid if tid is None else "/proc/%d/task/%s/comm" % (pid, tid)
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_by_thread(root, t0, t1):
    """ms of CPU per (process, thread name) of the tree in [t0, t1]."""
    sleep_until(t0)
    before = cpu_ns(tree(root))
    sleep_until(t1)
    after = cpu_ns(tree(root))
    out = {}
    for (pid, tid), ns in after.items():
        key = "%s / %s" % (comm(pid), comm(pid, tid))
        out[key] = out.get(key, 0.0) + (ns - before.get((pid, tid), 0)) / 1e6
    return out


def rss_by_mapping(pid):
    """kB of RSS per mapped file of the process; anonymous memory under its own names."""
    out, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                out[name] = out.get(name, 0) + int(parts[1])
    return out


def idle_cpu(root, loaded_at, window):
    """Percent of one core the whole tree used in [loaded_at + a, loaded_at + b]."""
    a, b = window
    sleep_until(loaded_at + a)
    t0, before = time.time(), cpu_ns(tree(root))
    sleep_until(loaded_at + b)
    t1, after = time.time(), cpu_ns(tree(root))
    used = sum(ns - before.get(key, 0) for key, ns in after.items())
    return 100.0 * used / 1e9 / (t1 - t0)


# ---------------------------------------------------------------- one run

class Run:
    def __init__(self, session, name, argv, query="", wrap=None):
        """query: that of the page the program opens first (programs that run at once open different ones);
        wrap: a command line to run the program under, its {out} replaced by a file of this start's."""
        self.s, self.name, self.argv, self.query = session, name, argv, query
        self.wrap = wrap
        self.host = session.app_host
        self.proc = None
        self.pids = []

    def loaded(self, query, since):
        href = "https://%s/chat%s" % (self.host, query)
        r = self.s.standin.wait_report(lambda r: r.get("type") == "loaded" and r.get("href") == href, LOAD_TIMEOUT,
                                       since)
        if r is None:
            raise RuntimeError("%s: %s did not load" % (self.name, href))
        if not (r.get("isolated") and r.get("scrolls")):
            raise RuntimeError("%s: the page is not cross-origin isolated or does not scroll: %s" % (self.name, r))
        return r

    def start(self):
        argv = self.argv
        if self.wrap:
            argv = [w.replace("{out}", self.wrap_out) for w in self.wrap.split()] + argv
        with open(os.path.join(self.s.work, "%s.log" % self.name), "a") as log:
            started = time.time()
            self.proc = subprocess.Popen(argv, env=self.s.env, stdout=log, stderr=subprocess.STDOUT)
        loaded = self.loaded(self.query, started)
        return started, loaded["at"]

    def phases(self, started, loaded_at):
        """ms from exec to the page's request, to its script's request and to its load."""
        def first(path):
            with self.s.standin.lock:
                times = [r["at"] for r in self.s.standin.requests if r["path"] == path and r["at"] >= started]
            return 1000 * (min(times) - started) if times else float("nan")
        return {"request_ms": first("/chat" + self.query), "script_ms": first("/__bench.js"),
                "start_ms": 1000 * (loaded_at - started)}

    def measure(self):
        out = {}
        started, loaded_at = self.start()
        out["start_ms"] = 1000 * (loaded_at - started)
        sleep_until(loaded_at + MEMORY_AT)
        self.pids = tree(self.proc.pid)
        mem = [rollup(p) for p in self.pids]
        out["tree_rss_mb"] = sum(m.get("Rss", 0) for m in mem) / 1024
        out["tree_pss_mb"] = sum(m.get("Pss", 0) for m in mem) / 1024
        out["ui_peak_rss_mb"] = peak_rss_kb(self.proc.pid) / 1024
        out["processes"] = len(self.pids)
        for (a, b), key in zip(IDLE_WINDOWS, ("idle1_early_pct", "idle1_steady_pct")):
            out[key] = idle_cpu(self.proc.pid, loaded_at, (a, b))

        last = self.open_two_more()
        for (a, b), key in zip(IDLE_WINDOWS, ("idle3_early_pct", "idle3_steady_pct")):
            out[key] = idle_cpu(self.proc.pid, last, (a, b))

        r = self.round_trip()
        out["rt_mean_us"], out["rt_median_us"] = r["meanUs"], r["medianUs"]
        return out

    def open_two_more(self):
        """The page opens two more windows on pages of their own; the time the later one loaded."""
        since = time.time()
        # Pages get windows only from a user's click.
        self.s.app = self.proc
        self.s.main_window = self.s.visible_windows()[0]
        self.s.gesture("window.open('/chat?w=2'); window.open('/chat?w=3')", path="/chat" + self.query)
        return max(self.loaded("?w=%d" % n, since)["at"] for n in (2, 3))

    def round_trip(self):
        since = time.time()
        self.s.command("__roundTrip(%d, %d)" % (CALLS, WARM_CALLS), path="/chat" + self.query)
        href = "https://%s/chat%s" % (self.host, self.query)
        r = self.s.standin.wait_report(lambda r: r.get("type") == "round-trip" and r.get("href") == href, 120, since)
        if r is None or "error" in r:
            raise RuntimeError("%s: no round trip: %s" % (self.name, r))
        return r

    def profile(self):
        """Where the UI's memory and the three windows' early idle CPU go."""
        started, loaded_at = self.start()
        sleep_until(loaded_at + MEMORY_AT)
        self.pids = tree(self.proc.pid)
        out = {"ui_rss_kb": rss_by_mapping(self.proc.pid), "ui_peak_rss_kb": peak_rss_kb(self.proc.pid)}
        last = self.open_two_more()
        out["idle3_early_ms"] = cpu_by_thread(self.proc.pid, last + IDLE_WINDOWS[0][0], last + IDLE_WINDOWS[0][1])
        out["idle3_steady_ms"] = cpu_by_thread(self.proc.pid, last + IDLE_WINDOWS[1][0], last + IDLE_WINDOWS[1][1])
        return out

    def memory(self):
        """The UI's peak RSS and its RSS by mapping, MEMORY_AT after the load."""
        started, loaded_at = self.start()
        sleep_until(loaded_at + MEMORY_AT)
        self.pids = tree(self.proc.pid)
        return {"ui_rss_kb": rss_by_mapping(self.proc.pid), "ui_peak_rss_kb": peak_rss_kb(self.proc.pid)}

    def stop(self):
        if self.proc is None:
            return
        # The whole tree as it is now: windows opened later may have brought web processes.
        pids = tree(self.proc.pid) if self.proc.poll() is None else self.pids
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid in pids[1:]:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(1)


# ---------------------------------------------------------------- summary

ROWS = (
    ("start_ms", "start, exec -> load (ms)"),
    ("tree_rss_mb", "whole-tree RSS after load (MB)"),
    ("tree_pss_mb", "whole-tree PSS after load (MB)"),
    ("ui_peak_rss_mb", "UI peak RSS after load (MB)"),
    ("idle1_early_pct", "idle CPU, 1 window, 2-12 s (% core)"),
    ("idle1_steady_pct", "idle CPU, 1 window, 20-30 s (% core)"),
    ("idle3_early_pct", "idle CPU, 3 windows, 2-12 s (% core)"),
    ("idle3_steady_pct", "idle CPU, 3 windows, 20-30 s (% core)"),
    ("rt_mean_us", "round trip, mean of 1,000 (us)"),
    ("rt_median_us", "round trip, median call (us)"),
)


def summary(results, rows=ROWS):
    def num(v):
        return "%.0f" % v if abs(v) >= 100 else "%.3g" % v

    def cell(values):
        return "%s (%s-%s)" % (num(statistics.median(values)), num(min(values)), num(max(values)))

    lines = ["| measure | application: median (min-max) | bare: median (min-max) | ratio |", "|---|---|---|---|"]
    for key, label in rows:
        app = [r[key] for r in results["app"] if key in r]
        bare = [r[key] for r in results["bare"] if key in r]
        if not app or not bare:
            continue
        ratio = statistics.median(app) / statistics.median(bare) if statistics.median(bare) else float("nan")
        extra = ""
        if key in ("start_ms", "request_ms", "script_ms"):
            paired = [a / b for a, b in zip(app, bare)]
            extra = " (paired %.3g)" % statistics.median(paired)
        if key == "ui_peak_rss_mb":
            extra = " (%+.1f MB)" % (statistics.median(app) - statistics.median(bare))
        lines.append("| %s | %s | %s | %.2fx%s |" % (label, cell(app), cell(bare), ratio, extra))
    return "\n".join(lines)


def print_profile(profiles):
    """The two programs' breakdowns side by side, largest differences first."""
    for key, unit, limit in (("ui_rss_kb", "kB", 25), ("idle3_early_ms", "ms", 20), ("idle3_steady_ms", "ms", 20)):
        app, bare = profiles["app"][key], profiles["bare"][key]
        print("\n%s (%s): application, bare, difference" % (key, unit))
        names = sorted(set(app) | set(bare), key=lambda n: -abs(app.get(n, 0) - bare.get(n, 0)))
        for n in names[:limit]:
            print("  %10.1f %10.1f %+10.1f  %s" % (app.get(n, 0), bare.get(n, 0), app.get(n, 0) - bare.get(n, 0), n))
        print("  %10.1f %10.1f %+10.1f  total" % (sum(app.values()), sum(bare.values()),
                                                  sum(app.values()) - sum(bare.values())))
    print("\nUI peak RSS (kB): application %d, bare %d" % (profiles["app"]["ui_peak_rss_kb"],
                                                       profiles["bare"]["ui_peak_rss_kb"]))


def profile_memory(s, programs, rounds):
    """The UI's peak RSS of both programs over `rounds` interleaved starts, and the median RSS by
    mapping, largest differences first."""
    samples = {"app": [], "bare": []}
    for round_ in range(rounds):
        for name in ("app", "bare") if round_ % 2 == 0 else ("bare", "app"):
            run = Run(s, name, programs[name])
            try:
                samples[name].append(run.memory())
            finally:
                run.stop()
            print("round %d %-4s UI peak RSS %d kB" % (round_ + 1, name, samples[name][-1]["ui_peak_rss_kb"]), flush=True)
    median = {name: {n: statistics.median(r["ui_rss_kb"].get(n, 0) for r in rs)
                     for n in set().union(*(r["ui_rss_kb"] for r in rs))} for name, rs in samples.items()}
    app, bare = median["app"], median["bare"]
    print("\nui_rss_kb, median of %d (kB): application, bare, difference" % rounds)
    for n in sorted(set(app) | set(bare), key=lambda n: -abs(app.get(n, 0) - bare.get(n, 0)))[:30]:
        print("  %10.1f %10.1f %+10.1f  %s" % (app.get(n, 0), bare.get(n, 0), app.get(n, 0) - bare.get(n, 0), n))
    peaks = {name: [r["ui_peak_rss_kb"] / 1024 for r in rs] for name, rs in samples.items()}
    print("\nUI peak RSS (MB): application %.1f (%.1f-%.1f), bare %.1f (%.1f-%.1f), difference %+.1f MB; "
          "load average %s" % (statistics.median(peaks["app"]), min(peaks["app"]), max(peaks["app"]),
                               statistics.median(peaks["bare"]), min(peaks["bare"]), max(peaks["bare"]),
                               statistics.median(peaks["app"]) - statistics.median(peaks["bare"]),
                               " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)


def profile_round_trips(s, programs, times=15, perf=None):
    """The round trip of each program and variant: all running at once, each idle while another is
    measured, measured in turn with the order rotated; the median of several runs of 1,000 calls.
    perf: a folder for a perf record of each program's process tree during its second run."""
    runs = [Run(s, name, argv if name == "app" else argv[:-1] + [argv[-1] + "?v=" + name],
                "" if name == "app" else "?v=" + name) for name, argv in programs.items()]
    results = {run.name: [] for run in runs}
    try:
        for run in runs:
            run.start()
        time.sleep(2)
        for rep in range(times):
            for run in runs[rep % len(runs):] + runs[:rep % len(runs)]:
                rec = None
                if perf and rep == 1:
                    pids = ",".join(str(p) for p in tree(run.proc.pid))
                    rec = subprocess.Popen(["perf", "record", "-F", "4999", "-g", "-p", pids, "-o",
                                            os.path.join(perf, run.name + ".data")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(1)
                results[run.name].append(run.round_trip())
                if rec:
                    rec.send_signal(signal.SIGINT)
                    rec.wait()
    finally:
        for run in runs:
            run.stop()
    print("\nround trip, median of %d x %d calls (us): mean per call, median call" % (times, CALLS))
    for name, rs in results.items():
        print("  %-24s %6.0f %6.0f" % (name, statistics.median(r["meanUs"] for r in rs),
                                        statistics.median(r["medianUs"] for r in rs)), flush=True)


PHASES = (
    ("request_ms", "exec -> the page's request (ms)"),
    ("script_ms", "exec -> its script's request (ms)"),
    ("start_ms", "exec -> load (ms)"),
)


def starts_only(s, programs, pairs, artifacts, results, wrap=None):
    """Pairs of starts, the order rotated; each start split into its phases (into results)."""
    for pair in range(pairs):
        for name in ("app", "bare") if pair % 2 == 0 else ("bare", "app"):
            run = Run(s, name, programs[name], wrap=wrap)
            run.wrap_out = os.path.join(artifacts, "start-%s-%02d.trace" % (name, pair))
            try:
                r = run.phases(*run.start())
            finally:
                run.stop()
            results[name].append(r)
            print("pair %d %-4s %s" % (pair + 1, name, json.dumps({k: round(v, 1) for k, v in r.items()})),
                  flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--bare", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--starts", type=int, default=10, help="further pairs of starts alone, after the rounds")
    p.add_argument("--artifacts", required=True)
    p.add_argument("--starts-only", action="store_true",
                   help="only the pairs of starts (--starts), each split into its phases")
    p.add_argument("--wrap", help="with --starts-only: a command line to run each program under; {out} "
                                  "becomes a file of that start's in the artifacts folder")
    p.add_argument("--profile", nargs="?", const="all", choices=("all", "round-trip", "memory"),
                   help="instead of the rounds: the UI's RSS by mapping, the idle CPU by thread, and the round "
                        "trip of the bare program with the two-world bridge the application had before its web-process "
                        "extension carried the calls (in an isolated world and in the page's world), with a lean "
                        "crossing and through an extension; round-trip: only the round trips; "
                        "memory: only the UI's peak RSS and RSS by mapping, over --rounds interleaved starts")
    p.add_argument("--only", help="with --profile round-trip: only these programs, comma-separated (app, bare, "
                                  "bare-direct, bare-bridge, ...)")
    p.add_argument("--times", type=int, default=15, help="with --profile: runs of 1,000 calls per program")
    p.add_argument("--perf", help="with --profile: a folder for a perf record of each program's process tree "
                                  "during one run of 1,000 calls")
    for name in ("app", "api", "sandbox", "collab", "challenge"):
        p.add_argument("--%s-host" % name, required=True)
    opts = p.parse_args()
    opts.hosts = {n: getattr(opts, "%s_host" % n) for n in ("app", "api", "sandbox", "collab", "challenge")}
    opts.case = "side_by_side"
    outside = e2e.enter_namespaces()
    if outside is not None:
        return outside

    s = e2e.Session(opts)
    programs = {"app": [opts.app], "bare": [opts.bare, "https://%s/chat" % s.app_host]}
    results = {"app": [], "bare": []}
    failed = False
    try:
        s.set_up(pages=pages)
        # Long polls of ended runs find their socket closed: nothing to report.
        s.standin.server.handle_error = lambda *args: None
        # A first start of each fills the caches (fonts, shaders) that every later start finds.
        for name, argv in programs.items():
            run = Run(s, name, argv)
            try:
                run.start()
            finally:
                run.stop()
        if opts.profile == "memory":
            profile_memory(s, programs, opts.rounds)
            return 0
        if opts.profile:
            if opts.profile == "all":
                profiles = {}
                for name in ("app", "bare"):
                    run = Run(s, name, programs[name])
                    try:
                        profiles[name] = run.profile()
                    finally:
                        run.stop()
                print_profile(profiles)
            url = programs["bare"][-1]
            variants = {"bare-" + v: [opts.bare, "--" + v, url]
                        for v in ("direct", "bridge", "bridge-deferred", "bridge-page-world", "lean", "extension")}
            everything = dict(programs, **variants)
            if opts.only:
                unknown = set(opts.only.split(",")) - set(everything)
                if unknown:
                    raise RuntimeError("no such program: %s" % ", ".join(sorted(unknown)))
                everything = {k: everything[k] for k in opts.only.split(",")}
            if opts.perf:
                os.makedirs(opts.perf, exist_ok=True)
            profile_round_trips(s, everything, opts.times, opts.perf)
            return 0
        if opts.starts_only:
            os.makedirs(opts.artifacts, exist_ok=True)
            starts_only(s, programs, opts.starts, opts.artifacts, results, opts.wrap)
        for round_ in range(0 if opts.starts_only else opts.rounds):
            order = ("app", "bare") if round_ % 2 == 0 else ("bare", "app")
            for name in order:
                run = Run(s, name, programs[name])
                try:
                    r = run.measure()
                finally:
                    run.stop()
                results[name].append(r)
                print("round %d %-4s %s" % (round_ + 1, name, json.dumps({k: round(v, 2) for k, v in r.items()})),
                      flush=True)
        # Starts vary most: more of them, in pairs, cost a few seconds each.
        for pair in range(0 if opts.starts_only else opts.starts):
            for name in ("app", "bare") if pair % 2 == 0 else ("bare", "app"):
                run = Run(s, name, programs[name])
                try:
                    started, loaded_at = run.start()
                finally:
                    run.stop()
                results[name].append({"start_ms": 1000 * (loaded_at - started)})
    except Exception:
        traceback.print_exc()
        failed = True
    finally:
        s.tear_down()
    os.makedirs(opts.artifacts, exist_ok=True)
    with open(os.path.join(opts.artifacts, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    if results["app"] and results["bare"]:
        load = " ".join(open("/proc/loadavg").read().split()[:3])
        if opts.starts_only:
            print("\n%d pairs of starts; load average %s\n" % (opts.starts, load))
        else:
            print("\n%d rounds and %d more starts; load average %s\n" % (opts.rounds, opts.starts, load))
        print(summary(results, PHASES if opts.starts_only else ROWS))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
