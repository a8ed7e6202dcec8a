"""Push commands with the real binary: a run from the build tree has no bundle and answers
"unsupported"; the installed application (its desktop entry names its identifier) answers
"status", and "open_settings" hands the notification-settings URL to the desktop's opener.

The session bus is made unreachable (whatever the machine offers), so the desktop's
notification service is out of reach: the installed application's status is "denied" and a
registration is refused as "denied" too.
"""

import os
import signal
import subprocess

import e2e

PUSH = "plugin:tolvane-push|"
SETTINGS_SCHEME = "x-apple.systempreferences"


def stop_app(s):
    s.app.send_signal(signal.SIGTERM)
    try:
        s.app.wait(e2e.STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        s.app.kill()
        s.app.wait()
    s.app = None


def record_settings_urls(s):
    """The recorder of the set-up also handles the settings URL's scheme."""
    w = s.work
    with open(w + "/data/applications/e2e-settings-recorder.desktop", "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E Settings Recorder\nExec=%s/record-url %%u\n"
                "NoDisplay=true\nMimeType=x-scheme-handler/%s;\n" % (w, SETTINGS_SCHEME))
    with open(w + "/config/mimeapps.list", "a") as f:
        f.write("x-scheme-handler/%s=e2e-settings-recorder.desktop\n" % SETTINGS_SCHEME)


def identifier_of(entry):
    with open(entry) as f:
        for line in f:
            if line.startswith("X-Tolvane-Identifier="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def answer(s, tag, command):
    return e2e.call(s, tag, PUSH + command, {})


def run(s):
    # From the build tree: no bundle.
    s.start_app()
    for command in ("status", "register"):
        r = answer(s, "build-" + command, command)
        s.check(r is not None and r.get("outcome") == "rejected" and r.get("error") == "unsupported",
                "%s from the build tree answers \"unsupported\"" % command, r)
    stop_app(s)

    # Installed: the bundle is the install tree.
    s.require(bool(s.opts.build_dir), "the build folder is given")
    prefix = s.work + "/prefix"
    r = subprocess.run(["cmake", "--install", s.opts.build_dir, "--prefix", prefix], env=s.env,
                       capture_output=True, text=True, timeout=120)
    s.require(r.returncode == 0, "the application installs into a prefix", r.stderr)
    identifier = identifier_of(prefix + "/share/applications/tolvane.desktop")
    s.require(bool(identifier), "the installed desktop entry names the application's identifier")
    record_settings_urls(s)

    s.opts.app = prefix + "/bin/tolvane"
    s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/no-session-bus" % s.work
    s.start_app()
    r = answer(s, "status", "status")
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") == "denied",
            "the installed application answers \"status\" (no notification service: \"denied\")", r)
    r = answer(s, "register", "register")
    s.check(r is not None and r.get("outcome") == "rejected" and r.get("error") == "denied",
            "register in the installed application is refused as \"denied\" without a notification service", r)

    url = "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=" + identifier
    r = answer(s, "settings", "open_settings")
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") is None,
            "open_settings answers null", r)
    s.check(s.wait_opened(url), "open_settings hands the settings URL to the desktop's opener", s.opened())
