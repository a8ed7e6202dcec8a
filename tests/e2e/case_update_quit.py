"""Quitting while the update check waits on an endpoint that never answers: SIGTERM and Ctrl+Q each
end the application promptly with status 0, and the window stays usable while the check waits."""

import signal
import subprocess
import time

import e2e


def update_asked(s, since):
    return s.poll(lambda: any(r["path"].startswith("/app-updates/") and r["at"] >= since
                              for r in list(s.standin.requests)), e2e.STEP_TIMEOUT)


def run(s):
    s.standin.silent_updates.set()
    quits = (("SIGTERM", lambda: s.app.send_signal(signal.SIGTERM)),
             ("ctrl+q", lambda: s.x("xdotool", "key", "--clearmodifiers", "ctrl+q")))
    for how, quit_app in quits:
        since = time.time()
        s.start_app()
        s.require(update_asked(s, since), "the quiet check at start asks the endpoint, which never answers")
        s.x("xdotool", "windowactivate", "--sync", s.main_window, check=False)
        if how == "SIGTERM":
            # The waiting check holds neither the window nor the shared workers.
            nav_since = time.time()
            s.x("xdotool", "key", "--clearmodifiers", "ctrl+comma")
            nav = s.standin.wait_report(lambda r: r.get("type") == "navigate", e2e.STEP_TIMEOUT, nav_since)
            s.check(nav is not None and nav.get("path") == "/settings", "ctrl+comma works while the check waits", nav)
        started = time.time()
        quit_app()
        try:
            code = s.app.wait(e2e.STEP_TIMEOUT)  # a hang guard, not a timing
        except subprocess.TimeoutExpired:
            code = None
        print("figure: %s ended the application %.3f s after the request" % (how, time.time() - started), flush=True)
        s.check(code == 0, "%s ends the application with status 0 while the update check waits" % how, code)
