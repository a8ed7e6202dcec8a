#!/usr/bin/env python3
"""Idle CPU of the whole process tree (UI, web and network processes): the application with three
tabs on a page that scrolls, against the bare program (bench/bare_window.cpp) with one window on
the same page, in the same run. The application's ticker runs as always.

Borrows the end-to-end tests' set-up (tests/e2e/e2e.py: its own network and mount namespaces,
Xvfb, a window manager and the local HTTPS stand-in of the web app), so it runs as root:

  cmake -S . -B build/bench-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_E2E=OFF \\
    $(source scripts/test-hosts.sh; echo "${TOLVANE_TEST_HOST_FLAGS[@]}")
  cmake --build build/bench-rel --target tolvane_app bare_window
  sudo python3 bench/idle_tabs.py --build-dir build/bench-rel

Prints one line per measure and writes them to <build-dir>/bench/idle_tabs.json.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402

# Makes the page taller than its window, then ends the stand-in's command polling in it (the page's
# fetches of /__cmd never settle), so that the page is as idle as the web app's would be.
TALL = r"""(function () {
  document.body.style.minHeight = '6000px';
  var fetch = window.fetch;
  window.fetch = function (url, options) {
    return String(url).indexOf('/__cmd') === 0 ? new Promise(function () {}) : fetch(url, options);
  };
  __report('tall', {id: performance.timeOrigin, scrolls: document.documentElement.scrollHeight > innerHeight});
})()"""
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def tree_ticks(root):
    """CPU ticks (user and system) used so far by `root` and all its descendants."""
    stats = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        stats[int(name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))  # ppid, utime + stime
    children = {}
    for pid, (ppid, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += stats.get(pid, (0, 0))[1]
        todo.extend(children.get(pid, []))
    return total


def idle_percent(root, seconds):
    before, start = tree_ticks(root), time.time()
    time.sleep(seconds)
    used, span = tree_ticks(root) - before, time.time() - start
    return 100.0 * used / CLOCK_TICKS / span


def make_tall(s, pages):
    """Makes every page tall and quiet; the stand-in's queue reaches one page per poll."""
    seen = set()
    end = time.time() + e2e.LOAD_TIMEOUT
    while len(seen) < pages and time.time() < end:
        since = time.time()
        s.command(TALL)
        r = s.standin.wait_report(lambda r: r.get("type") == "tall" and r.get("id") not in seen, 3, since)
        if r is not None:
            s.require(r.get("scrolls"), "the page scrolls", r)
            seen.add(r["id"])
    s.require(len(seen) == pages, "%d page(s) made tall" % pages, len(seen))


def run(s, opts):
    results = {}
    start_url = "https://%s/chat" % s.app_host

    # The bare program: one window on the page.
    log = open(os.path.join(s.work, "bare.log"), "w")
    since = time.time()
    bare = subprocess.Popen([opts.bare, start_url], env=s.env, stdout=log, stderr=subprocess.STDOUT)
    s.require(s.standin.wait_report(s.is_main_page("loaded"), e2e.LOAD_TIMEOUT, since), "the bare window loads")
    make_tall(s, 1)
    time.sleep(opts.settle)
    results["bare window, 1 page"] = idle_percent(bare.pid, opts.seconds)
    bare.send_signal(signal.SIGTERM)
    bare.wait(10)

    # The application: its main window alone, then with two more tabs (Ctrl+T).
    s.start_app()
    make_tall(s, 1)
    time.sleep(opts.settle)
    results["application, 1 window"] = idle_percent(s.app.pid, opts.seconds)
    for _ in range(2):
        s.x("xdotool", "windowactivate", "--sync", s.visible_windows()[0], check=False)
        since = time.time()
        s.x("xdotool", "key", "--clearmodifiers", "ctrl+t")
        s.require(s.standin.wait_report(s.is_main_page("loaded"), e2e.LOAD_TIMEOUT, since), "a tab opens")
    s.require(s.poll(lambda: len(s.visible_windows()) == 1, e2e.STEP_TIMEOUT), "the three tabs share one window")
    make_tall(s, 2)  # main's page is tall and quiet already
    time.sleep(opts.settle)
    results["application, 3 tabs"] = idle_percent(s.app.pid, opts.seconds)
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True, help="a Release tree built with the test hosts")
    p.add_argument("--seconds", type=float, default=20, help="how long each measure lasts")
    p.add_argument("--settle", type=float, default=5, help="how long the tree rests before a measure")
    opts = p.parse_args()
    build = os.path.abspath(opts.build_dir)
    opts.app = os.path.join(build, "src", "tolvane_app")
    opts.bare = os.path.join(build, "bench", "bare_window")
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("TOLVANE_") and "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":")[0]] = value
    opts.hosts = {n: cache["TOLVANE_%s_HOST" % n.upper()] for n in ("app", "api", "sandbox", "collab", "challenge")}
    opts.artifacts = os.path.join(build, "bench", "idle_tabs-artifacts")
    opts.case = "idle_tabs"
    opts.build_dir = build

    if os.environ.get("TOLVANE_E2E_INSIDE") != "1":
        if os.geteuid() != 0:
            print("idle_tabs needs root for its namespaces")
            return 2
        env = dict(os.environ, TOLVANE_E2E_INSIDE="1")
        return subprocess.call(["unshare", "--net", "--mount", "--fork", "--", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:], env=env)

    s = e2e.Session(opts)
    try:
        s.set_up()
        results = run(s, opts)
    finally:
        s.tear_down()
    for what, percent in results.items():
        print("%-24s %6.2f %% of a core" % (what, percent))
    with open(os.path.join(build, "bench", "idle_tabs.json"), "w") as f:
        json.dump({"seconds": opts.seconds, "percent_of_a_core": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
