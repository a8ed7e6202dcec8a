"""Push commands with the real binary: a run from the build tree has no bundle and answers
"unsupported"; the installed application (its desktop entry names its identifier) answers
"status". "open_settings" starts the desktop's own notification settings (here a recorder in
place of GNOME's, first on PATH) and answers null without waiting for it to close; on a desktop
without notification settings it says so.

The session bus is made unreachable (whatever the machine offers), so the desktop's
notification service is out of reach: the installed application's status is "denied" and a
registration is refused as "denied" too.
"""

import os
import signal
import subprocess

import e2e

PUSH = "plugin:tolvane-push|"
NO_NOTIFICATION_SETTINGS = ("F\u00fcr diese Arbeitsumgebung sind keine Mitteilungseinstellungen installiert, "
                            "die sich \u00f6ffnen lassen.")


def stop_app(s):
    s.app.send_signal(signal.SIGTERM)
    try:
        s.app.wait(e2e.STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        s.app.kill()
        s.app.wait()
    s.app = None


def install_settings_recorder(s):
    """GNOME's settings program, first on PATH: it records its process id and its arguments, one a
    line, then stays open until the test releases it. Answers (record file, release fifo)."""
    w = s.work
    os.makedirs(w + "/desktop-bin", exist_ok=True)
    record, release = w + "/settings-ran", w + "/settings-release"
    os.mkfifo(release, 0o600)
    program = w + "/desktop-bin/gnome-control-center"
    with open(program, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' $$ \"$@\" > '%s.tmp'\nmv '%s.tmp' '%s'\nread line < '%s'\n"
                % (record, record, record, release))
    os.chmod(program, 0o755)
    s.env["PATH"] = w + "/desktop-bin:" + s.env["PATH"]
    return record, release


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return None


def release_program(fifo):
    """Opens the fifo for writing once its reader waits on it: the program then reads and ends."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    os.write(fd, b"go\n")
    os.close(fd)
    return True


def is_gone(pid):
    """No process `pid`, not even a zombie (a zombie keeps its /proc entry)."""
    return not os.path.exists("/proc/%s" % pid)


def identifier_of(entry):
    with open(entry) as f:
        for line in f:
            if line.startswith("X-Tolvane-Identifier="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def answer(s, tag, command):
    return e2e.call(s, tag, PUSH + command, {})


def run(s):
    # From the build tree: no bundle. A desktop without notification settings of its own.
    s.env["XDG_CURRENT_DESKTOP"] = "X-E2E-Plain"
    s.start_app()
    for command in ("status", "register"):
        r = answer(s, "build-" + command, command)
        s.check(r is not None and r.get("outcome") == "rejected" and r.get("error") == "unsupported",
                "%s from the build tree answers \"unsupported\"" % command, r)
    r = answer(s, "build-settings", "open_settings")
    s.check(r is not None and r.get("outcome") == "rejected" and r.get("error") == NO_NOTIFICATION_SETTINGS,
            "open_settings on a desktop without notification settings says so", r)
    stop_app(s)

    # Installed: the bundle is the install tree.
    s.require(bool(s.opts.build_dir), "the build folder is given")
    prefix = s.work + "/prefix"
    r = subprocess.run(["cmake", "--install", s.opts.build_dir, "--prefix", prefix], env=s.env,
                       capture_output=True, text=True, timeout=120)
    s.require(r.returncode == 0, "the application installs into a prefix", r.stderr)
    identifier = identifier_of(prefix + "/share/applications/tolvane.desktop")
    s.require(bool(identifier), "the installed desktop entry names the application's identifier")
    record, release = install_settings_recorder(s)
    s.env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME"

    s.opts.app = prefix + "/bin/tolvane"
    s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/no-session-bus" % s.work
    s.start_app()
    r = answer(s, "status", "status")
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") == "denied",
            "the installed application answers \"status\" (no notification service: \"denied\")", r)
    r = answer(s, "register", "register")
    s.check(r is not None and r.get("outcome") == "rejected" and r.get("error") == "denied",
            "register in the installed application is refused as \"denied\" without a notification service", r)

    # The answer comes while the settings program still runs; once it ends the application reaps it.
    try:
        r = answer(s, "settings", "open_settings")
        s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") is None,
                "open_settings answers null", r)
        ran = s.poll(lambda: read_lines(record), e2e.STEP_TIMEOUT)
        s.require(ran is not None and ran[1:] == ["notifications"],
                  "open_settings starts GNOME's notification settings", ran)
        pid = ran[0]
        s.check(not is_gone(pid), "the settings program still runs after the answer")
        s.require(s.poll(lambda: release_program(release), e2e.STEP_TIMEOUT), "the settings program is released")
        s.check(s.poll(lambda: is_gone(pid), e2e.STEP_TIMEOUT),
                "the ended settings program is reaped, not left a zombie", pid)
        s.check(s.app.poll() is None, "the application still runs")
    finally:
        release_program(release)  # never leave it waiting
