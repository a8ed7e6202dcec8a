"""A newer release offered to an install that cannot update itself (the build tree carries no
.tolvane-install): the quiet check at start shows "Neue Version"; "Später" closes it; "Installieren"
shows "Update fehlgeschlagen" and the application keeps running. The package is never requested."""

import json
import os
import signal
import subprocess

import e2e
from standin import StandIn

PACKAGE_PATH = "/downloads/tolvane-0.6.0-linux-x86_64.tar.gz"


def serve_offer(s):
    """The stand-in again, now answering the update endpoint with a newer release."""
    package_url = "https://%s%s" % (s.app_host, PACKAGE_PATH)

    def pages(host, path, query):
        if host != s.app_host or not path.startswith("/app-updates/"):
            return None
        platform = "linux-" + path.split("/")[3]
        manifest = {"version": "0.6.0", "notes": "Neu", "pub_date": "2026-12-01T10:00:00Z",
                    "platforms": {platform: {"url": package_url, "signature": "not checked before the download"}}}
        return json.dumps(manifest).encode(), {"Content-Type": "application/json"}

    s.standin.stop()
    s.standin.server.server_close()
    s.standin = StandIn(os.path.join(s.work, "server.pem"), os.path.join(s.work, "server.key"), s.hosts,
                        pages=pages)
    s.standin.start()


def dialog(s, title):
    """The visible window titled `title`, once it is there."""
    def find():
        out = s.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title, check=False).split()
        return out[0] if out else None
    return s.poll(find, e2e.STEP_TIMEOUT)


def titles(s):
    """The titles of the visible windows, for a failure's detail."""
    wins = s.x("xdotool", "search", "--onlyvisible", "--name", ".", check=False).split()
    return [s.window_name(w) for w in wins]


def gone(s, win):
    return s.poll(lambda: win not in s.x("xdotool", "search", "--onlyvisible", "--name", ".", check=False).split(),
                  e2e.STEP_TIMEOUT)


def package_requests(s):
    return [r for r in list(s.standin.requests) if r["path"].startswith(PACKAGE_PATH)]


def stop_app(s):
    s.app.send_signal(signal.SIGTERM)
    try:
        s.app.wait(e2e.STEP_TIMEOUT)  # a hang guard, not a timing
    except subprocess.TimeoutExpired:
        s.app.kill()
        s.app.wait()


def run(s):
    serve_offer(s)
    for answer, key in (("Später", "Escape"), ("Installieren", "Return")):
        s.start_app()
        offer = dialog(s, "Neue Version")
        s.require(offer is not None, "the quiet check at start offers the newer release (%s)" % answer)
        s.x("xdotool", "windowactivate", "--sync", offer, check=False)
        s.x("xdotool", "key", "--clearmodifiers", key)
        s.check(gone(s, offer), "%s closes the offer" % answer)
        if answer == "Installieren":
            failed = dialog(s, "Update fehlgeschlagen")
            s.check(failed is not None, "Installieren on a tree that cannot update itself says the update failed",
                    titles(s))
            s.check(s.app.poll() is None, "the application keeps running")
        s.check(not package_requests(s), "nothing is downloaded after %s" % answer, package_requests(s))
        stop_app(s)
    updates = [r for r in list(s.standin.requests) if r["path"].startswith("/app-updates/")]
    s.check(len(updates) == 2, "one quiet check at each start", updates)
