"""A page floods the command bridge with the largest arguments it may send: the object with the
most members that fits the 1 MiB limit, 20 times in a row, to the keyboard command. Every call is
answered, a second window's command answers meanwhile, and SIGTERM ends the application while such
a flood is under way. How long the flood, the second window's answer and the end took are printed."""

import json
import signal
import subprocess
import time

import e2e

KEYBOARD = "plugin:tolvane-keyboard|set_accessory_bar_visible"
ROUNDS = 20
FLOOD_TIMEOUT = 180  # a sanitizer build reads slowly; only a hang exhausts it

# {"visible": true} and as many further members "key": 0 as fit the limit, the shortest keys first
# (as the bridge's tests build it), sent ROUNDS times without waiting; reports "flood-sent" at once
# and "flood-done" when every call is settled.
FLOOD = r"""(function (KEY, ROUNDS, LIMIT) {
  var A = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
  var args = { visible: true }, size = 15, members = 1, digits = [0];
  for (;;) {
    var key = digits.map(function (d) { return A[d]; }).join('');
    if (size + key.length + 5 + 1 > LIMIT) break;
    args[key] = 0;
    size += key.length + 5;
    members++;
    var at = digits.length;
    while (at > 0 && ++digits[at - 1] === A.length) digits[--at] = 0;
    if (at === 0) digits.unshift(0);
  }
  var settled = 0, resolved = 0, errors = [];
  function done() { if (++settled === ROUNDS) __report('flood-done', { resolved: resolved, errors: errors.slice(0, 3) }); }
  for (var i = 0; i < ROUNDS; i++) {
    __tolvaneIpc.invoke(KEY, args).then(function (v) { if (v === null) resolved++; else errors.push(String(v)); done(); },
                                        function (e) { errors.push(String(e)); done(); });
  }
  __report('flood-sent', { members: members, bytes: JSON.stringify(args).length });
})(%s, %d, %d)""" % (json.dumps(KEYBOARD), ROUNDS, 1 << 20)


def flood(s):
    since = time.time()
    s.command(FLOOD)
    sent = s.standin.wait_report(lambda r: r.get("type") == "flood-sent", e2e.STEP_TIMEOUT, since)
    s.require(sent is not None and sent["members"] > 100000 and sent["bytes"] <= 1 << 20,
              "the page sends %d objects of the most members that fit 1 MiB" % ROUNDS, sent)
    return since


def run(s):
    s.start_app()

    # The second window: a tab of the web app opened from the page.
    tab_url = "https://%s/tab-target?title=Tab" % s.app_host
    since = time.time()
    s.gesture("window.open(%s)" % json.dumps(tab_url))
    tab = s.standin.wait_report(lambda r: r.get("type") == "loaded" and "/tab-target" in r.get("href", ""),
                                e2e.LOAD_TIMEOUT, since)
    s.require(tab is not None, "a second window of the web app opens")

    since = flood(s)
    asked = time.time()
    r = e2e.call(s, "second", KEYBOARD, {"visible": True}, s.app_host, "/tab-target")
    waited = time.time() - asked
    s.check(r is not None and r.get("outcome") == "resolved" and r.get("value") is None,
            "the second window's command answers during the flood", r)
    done = s.standin.wait_report(lambda r: r.get("type") == "flood-done", FLOOD_TIMEOUT, since)
    s.check(done is not None and done["resolved"] == ROUNDS,
            "each of the %d calls is answered with null" % ROUNDS, done)
    print("figure: the second window's answer came %.2f s after it was asked, the flood %s" %
          (waited, "still under way" if done is None or done["at"] > asked + waited else "already answered"))
    if done is not None:
        print("figure: the %d calls were all answered %.2f s after the page began" % (ROUNDS, done["at"] - since))

    # SIGTERM while the next flood is read.
    flood(s)
    ended = time.time()
    s.app.send_signal(signal.SIGTERM)
    try:
        code = s.app.wait(e2e.STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        code = None
    took = time.time() - ended
    s.check(code == 0, "SIGTERM during a flood ends the application with status 0", code)
    print("figure: SIGTERM to exit during the flood: %.3f s" % took)
