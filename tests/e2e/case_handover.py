"""Hand-over to the running application through the real launcher and the real GTK guard: idle and
dripping connections held open, 50 launches at once, a 1.2 MB argument list, launches beyond the
limits of a launch, a launch while the application quits, and a launch without the session's
environment. Every link reaches the page once or is named on standard error; every launch ends."""

import glob
import itertools
import os
import signal
import socket
import subprocess
import threading
import time

import e2e


def navigations(s, prefix, since):
    return [r.get("path") for r in s.standin.reports_matching(
        lambda r: r.get("type") == "navigate" and r.get("at", 0) >= since and r.get("path", "").startswith(prefix))]


SETTLED = itertools.count()


def settle(s, since, timeout=e2e.STEP_TIMEOUT):
    """Hands a further link over and waits for it: a duplicate of an earlier link would be there by now."""
    mark = "/settled-%d" % next(SETTLED)
    r = subprocess.run([s.opts.app, "tolvane://open?path=" + mark], env=s.env, capture_output=True, text=True,
                       timeout=30)
    s.require(r.returncode == 0 and s.poll(lambda: mark in navigations(s, mark, since), timeout),
              "a later link reaches the page", r.stderr)


def wait_navigations(s, prefix, since, count, timeout=e2e.STEP_TIMEOUT, settled=True):
    """The navigations under `prefix` once `count` have come (and, when `settled`, a later link too)."""
    s.poll(lambda: len(navigations(s, prefix, since)) >= count, timeout)
    if settled:
        settle(s, since, timeout)
    return navigations(s, prefix, since)


MAX_LINKS = 16
MAX_LINK_BYTES = 65536


def link_of_size(path, size):
    link = "tolvane://open?path=%s&pad=" % path
    return link + "x" * (size - len(link))


def beyond_the_limits(s, program):
    """Second launches beyond the limits: the rest arrives once, each link left out is named, and
    the launch ends with status 1."""
    name = os.path.basename(program)
    cases = [
        (["tolvane://open?path=/many-%d" % i for i in range(MAX_LINKS + 1)],
         ["/many-%d" % i for i in range(MAX_LINKS)], ["link %d of %d" % (MAX_LINKS + 1, MAX_LINKS + 1)]),
        ([link_of_size("/size-under", MAX_LINK_BYTES)], ["/size-under"], []),
        ([link_of_size("/size-over", MAX_LINK_BYTES + 1), "tolvane://open?path=/size-after"], ["/size-after"],
         ["link 1 of 2 not opened: longer than %d bytes" % MAX_LINK_BYTES]),
    ]
    for links, paths, named in cases:
        since = time.time()
        r = subprocess.run([program, *links], env=s.env, capture_output=True, text=True, timeout=30)
        what = "%s with %d links (%s)" % (name, len(links), paths[0])
        s.check(r.returncode == (1 if named else 0), what + " ends with status %d" % (1 if named else 0),
                (r.returncode, r.stderr[:300]))
        lines = [l for l in r.stderr.splitlines() if "not opened" in l]
        s.check(len(lines) == len(named) and all(n in l for n, l in zip(named, lines)),
                what + ": each link left out is named on standard error", r.stderr[:300])
        prefix = paths[0].split("-")[0] + "-"
        got = wait_navigations(s, prefix, since, len(paths))
        s.check(sorted(got) == sorted(paths), what + ": the others reach the page once", got)


def run(s):
    # The first launch takes the same links: of 17, the 17th is named and not opened; the 16th,
    # the latest before the first page load, is the one shown.
    since = time.time()
    s.start_app(*["tolvane://open?path=/first-%d" % i for i in range(MAX_LINKS + 1)])
    got = wait_navigations(s, "/first-", since, 1)
    s.check(got == ["/first-%d" % (MAX_LINKS - 1)], "a first launch opens the latest link it takes", got)
    with open(s.work + "/app.log") as f:
        log = f.read()
    s.check("link 17 of 17 not opened: a launch carries at most 16 links: tolvane://open?path=/first-16" in log,
            "a first launch names the link it leaves out", log[-500:])

    sockets = glob.glob(s.env["XDG_RUNTIME_DIR"] + "/*/socket")
    s.require(len(sockets) == 1, "the running instance listens in its runtime folder", sockets)

    # Connections that never finish: silent ones and one that drips a byte now and then.
    holders = []
    for _ in range(40):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(sockets[0])
        holders.append(c)
    stop = threading.Event()

    def drip():
        text = b"tolvane-launch 2\ntolvane://open?path=/drip\n"
        i = 0
        while not stop.wait(0.2):
            try:
                holders[0].send(text[i % len(text):i % len(text) + 1])
            except OSError:
                return
            i += 1
    dripper = threading.Thread(target=drip)
    dripper.start()

    since = time.time()
    launches = [subprocess.Popen([s.opts.app, "tolvane://open?path=/storm-%d" % i], env=s.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(50)]
    codes = []
    for p in launches:
        try:
            codes.append(p.wait(30))
        except subprocess.TimeoutExpired:
            p.kill()
            codes.append("hung")
    s.check(codes == [0] * 50, "50 launches at once, beside idle connections, all end with status 0", codes)
    paths = wait_navigations(s, "/storm-", since, 50)
    s.check(sorted(paths) == sorted("/storm-%d" % i for i in range(50)),
            "each of the 50 links reaches the page exactly once", sorted(paths))
    stop.set()
    dripper.join()
    for c in holders:
        c.close()

    since = time.time()
    junk = ["--x%05d=%s" % (i, "y" * 1000) for i in range(1200)]
    r = subprocess.run([s.opts.app, *junk, "tolvane://open?path=/after-junk"], env=s.env,
                       capture_output=True, text=True, timeout=30)
    s.check(r.returncode == 0, "a launch with a 1.2 MB argument list ends with status 0", r.stderr)
    s.check(wait_navigations(s, "/after-junk", since, 1) == ["/after-junk"],
            "its link reaches the page once")

    # The application itself, started again without the launcher, hands over the same way.
    since = time.time()
    app = os.path.join(os.path.dirname(s.opts.app), "tolvane_app")
    for program in (s.opts.app, app):
        beyond_the_limits(s, program)
    since = time.time()
    r = subprocess.run([app, "tolvane://open?path=/from-app"], env=s.env, capture_output=True, text=True, timeout=30)
    s.check(r.returncode == 0, "tolvane_app started again hands its link over and ends with status 0", r.stderr)
    s.check(wait_navigations(s, "/from-app", since, 1) == ["/from-app"], "its link reaches the page once")

    # The application quits while a launch arrives: the launch is either taken before the quit or
    # becomes the next running instance, with its link.
    since = time.time()
    old = s.app
    old.send_signal(signal.SIGTERM)
    late = subprocess.Popen([s.opts.app, "tolvane://open?path=/while-quitting"], env=s.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        s.check(old.wait(20) == 0, "the quitting application ends with status 0")
    except subprocess.TimeoutExpired:
        s.check(False, "the quitting application ends")
    s.app = late  # torn down with the session if it became the running instance
    paths = wait_navigations(s, "/while-quitting", since, 1, e2e.LOAD_TIMEOUT, settled=False)
    # Either the old instance took the link (the late launch then ends, and nothing is left to show
    # it twice) or the late launch became the running instance, with its window.
    s.poll(lambda: late.poll() is not None or s.visible_windows(), e2e.LOAD_TIMEOUT)
    if late.poll() is None:
        settle(s, since, e2e.LOAD_TIMEOUT)
        paths = navigations(s, "/while-quitting", since)
    s.check(paths == ["/while-quitting"], "the link of a launch during the quit arrives exactly once", paths)
    if late.poll() is not None:
        s.check(late.returncode == 0, "a launch taken before the quit ends with status 0", late.stderr.read())

    # A launch from cron, su or a service has no $XDG_RUNTIME_DIR: it finds the instance all the
    # same in the user's own runtime folder (a private /run/user of this case's namespace).
    if s.app.poll() is None:
        s.app.send_signal(signal.SIGTERM)
        s.check(s.app.wait(20) == 0, "the running instance ends")
    own = "/run/user/%d" % os.getuid()
    os.makedirs(own, mode=0o700)
    since = time.time()
    s.start_app()
    bare = {k: v for k, v in s.env.items() if k != "XDG_RUNTIME_DIR"}
    r = subprocess.run([s.opts.app, "tolvane://open?path=/from-cron"], env=bare, capture_output=True, text=True,
                       timeout=30)
    s.check(r.returncode == 0, "a launch without $XDG_RUNTIME_DIR hands its link over", r.stderr)
    s.check(wait_navigations(s, "/from-cron", since, 1) == ["/from-cron"], "its link reaches the page once")
    s.check(len(glob.glob(own + "/*/socket")) == 1, "the instance listens in the user's own runtime folder",
            glob.glob(own + "/**", recursive=True))
