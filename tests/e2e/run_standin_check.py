#!/usr/bin/env python3
"""What scripts/run starts on the default hosts: the application against the stand-in of the web
app, through scripts/with-standin, on a virtual display. Passes when the main window takes the
title of the stand-in's page, which it can only do after loading that page over TLS.

Usage: run_standin_check.py APP -DTOLVANE_APP_HOST=... (the hosts the application was built with)
Exit status: 0 passed, 1 failed, 77 skipped (no root for the namespaces).
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
LOAD_TIMEOUT = 45


def inside(app):
    """On the display and in the namespaces: start the application, wait for the page's title."""
    runtime = tempfile.mkdtemp(prefix="tolvane-run-check-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    proc = subprocess.Popen([app], env=env)
    found = False
    deadline = time.time() + LOAD_TIMEOUT
    while time.time() < deadline and proc.poll() is None and not found:
        # --all: the window must be this process's and carry the page's title.
        r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                            "--name", "^Chat$"], capture_output=True, text=True)
        found = bool(r.stdout.split())
        time.sleep(0.2)
    ended = proc.poll()
    if ended is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
    print("%s - the window shows the stand-in's page%s" % ("ok" if found else "FAIL",
                                                          "" if ended is None else " (ended with %s)" % ended))
    return 0 if found else 1


def main(argv):
    if argv[:1] == ["--inside"]:
        return inside(argv[1])
    app, hosts = argv[0], argv[1:]
    if os.geteuid() != 0:
        print("skipped: the stand-in's namespaces need root")
        return 77
    return subprocess.call([os.path.join(SCRIPTS, "with-standin"), *hosts, "--", os.path.join(SCRIPTS, "with-xvfb"),
                            sys.executable, os.path.abspath(__file__), "--inside", app])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
