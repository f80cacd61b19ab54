"""The service commands run for real, as a user would run them, against stand-ins for
systemd, pkexec and the URL opener (harness.py).

    service_test.py CASE CORVANE
"""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

from harness import (Sandbox, check, run, skip, system_info, wait_for)

HINT_END = "serve -data ./data"
VERBS = "start | stop | autostart-on | autostart-off"


def as_user(user, argv):
    group = "nogroup" if user == "nobody" else user
    return ["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"] + argv


def case_status(sb, exe):
    # Nothing installed: the service's folder and the defaults, read without writing.
    r = run([exe, "status"])
    check(r.returncode == 0, "status exits 0", r.stderr)
    check(r.stdout == "service: not installed\ndata:    /var/lib/corvane\naddress: :8420\n"
          "enabled: true\n", "status without the service", repr(r.stdout))
    data = sb.path("portable")
    os.makedirs(data)
    sb.write("portable/settings.json", '{"addr": ":9555", "enabled": false}\n')
    r = run(as_user("nobody", [exe, "status", "-data", data]))
    check(r.stdout == "service: not installed\ndata:    %s\naddress: :9555\nenabled: false\n"
          % data, "status -data reads that folder's settings", repr(r.stdout), r.stderr)


def case_verbs(sb, exe):
    for args, err in ((["service"], "error: service what? " + VERBS),
                      (["service", "restart"], "error: unknown: restart — " + VERBS),
                      (["service", "restart", "now"], "error: unknown: restart — " + VERBS)):
        r = run([exe] + args)
        check(r.returncode == 1 and r.stderr == err + "\n", " ".join(args), repr(r.stderr))
    r = run([exe, "install", "-bogus"])
    check(r.returncode == 1, "install with an unknown flag fails", r.stderr)


def case_no_rights(sb, exe):
    for args in (["install"], ["install", "-data", sb.path("d")], ["uninstall"],
                 ["service", "start"], ["service", "autostart-off"]):
        r = run(as_user("nobody", [exe] + args))
        lines = r.stderr.rstrip("\n").split("\n")
        check(r.returncode == 1 and lines[0].startswith("error: ") and
              "  Registering a system service needs administrator rights." in lines and
              lines[-1] == "    corvane " + HINT_END,
              " ".join(args) + " without rights ends with the hint", r.stderr)
    check(not os.path.exists(sb.path("d")), "nothing was made without rights")


def case_install(sb, exe):
    sb.programs()
    uid = sb.account()
    data = sb.path("Fleet 100% $HOME data")
    r = run([exe, "install", "-data", data])
    check(r.returncode == 0, "install exits 0", r.stdout, r.stderr)
    check(r.stdout == "Installed and started. Data directory: %s\nOpen http://localhost:8420\n"
          "\nIt will start automatically at boot. To stop it without uninstalling,\n"
          "switch it off in Settings — that needs no administrator rights.\n" % data,
          "install's text", repr(r.stdout))
    unit = "/etc/systemd/system/corvane.service"
    text = open(unit).read()
    check("\nUser=corvane\n" in text and "\nType=notify\n" in text, "the unit runs as corvane")
    v = run(["systemd-analyze", "verify", unit])
    check(v.returncode == 0 and "corvane.service" not in v.stderr, "systemd accepts the unit",
          v.stderr)
    calls = sb.read("systemctl-calls")
    check("--no-ask-password daemon-reload\n--no-ask-password enable corvane.service\n"
          "--no-ask-password start corvane.service\n" in calls, "reloaded, enabled, started",
          calls)
    st = os.stat(data)
    check(st.st_uid == uid and stat.S_IMODE(st.st_mode) == 0o750,
          "the data folder is the service's, 0750", oct(st.st_mode), st.st_uid)
    check(os.stat(os.path.join(data, "settings.json")).st_uid == uid,
          "and so are its files")

    # Everyone else finds the folder in the unit, with its awkward characters intact.
    with open(os.path.join(data, "settings.json"), "w") as f:
        f.write('{"addr": ":9123"}\n')
    r = run([exe, "status"])
    check(r.stdout == "service: running\ndata:    %s\naddress: :9123\nenabled: true\n" % data,
          "status reads the folder the unit runs with", repr(r.stdout))
    second = sb.path("second")
    r = run([exe, "install", "-data", second])
    check(r.returncode == 1 and r.stderr == "error: service SolvantaCorvane already exists\n"
          and not os.path.exists(second), "a second install is refused, making nothing",
          r.stderr)

    for args, out, state in ((["service", "stop"], "stopped\n", "inactive"),
                             (["service", "autostart-off"], "it will no longer start at boot; "
                              "start it from the tray when wanted\n", None),
                             (["service", "autostart-on"], "it will start at boot\n", None),
                             (["service", "start"], "started\n", "active")):
        r = run([exe] + args)
        check(r.returncode == 0 and r.stdout == out, " ".join(args), r.stdout, r.stderr)
        if state:
            check(sb.read("active").strip() == state, "  and systemd was asked")
    sb.write("active", "failed\n")
    r = run([exe, "status"])
    check(r.stdout.startswith("service: stopped\n"), "a failed service reads stopped", r.stdout)

    r = run([exe, "uninstall"])
    check(r.returncode == 0 and r.stdout == "Removed. The data directory was left in place:\n"
          "  %s\n" % data, "uninstall's text", r.stdout, r.stderr)
    check(not os.path.exists(unit) and os.path.isdir(data), "unit gone, data kept")
    r = run([exe, "status"])
    check(r.stdout.startswith("service: not installed\ndata:    /var/lib/corvane\n"),
          "not installed again", r.stdout)

    # A folder of other things is not handed to the service account.
    other = sb.path("other")
    os.makedirs(other)
    sb.write("other/notes.txt", "mine\n")
    r = run([exe, "install", "-data", other])
    check(r.returncode == 1 and "holds other files and no settings.json" in r.stderr,
          "install refuses a folder that is not a data folder", r.stderr)
    check(os.stat(other).st_uid == 0, "  and leaves it alone")


def case_run_service(sb, exe):
    r = run([exe, "run-service", "-data", sb.path("root-data")])
    check(r.returncode == 1 and "run-service will not run as root" in r.stderr,
          "run-service refuses root", r.stderr)

    uid = sb.account()
    data = sb.path("data")
    os.makedirs(data)
    os.chown(data, uid, uid)
    notify = sb.path("notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(notify)
    os.chmod(notify, 0o777)
    sock.settimeout(60)
    env = dict(os.environ, NOTIFY_SOCKET=notify, ASAN_OPTIONS="detect_leaks=0")
    log = open(sb.path("service.log"), "w")
    p = subprocess.Popen(as_user("corvane", [exe, "run-service", "-data", data]), env=env,
                         stdout=log, stderr=subprocess.STDOUT)
    try:
        # First more time for opening the database (an upgrade may migrate a large file),
        # then ready.
        msg = sock.recv(4096).decode()
        check(any(m.startswith("EXTEND_TIMEOUT_USEC=") for m in msg.split("\n")),
              "it asks systemd for time to open the database", msg)
        msg = sock.recv(4096).decode()
        check("READY=1" in msg.split("\n"), "it tells systemd it is ready", msg)
        info = system_info(8420, timeout=5)
        check(info is not None and info.get("version"), "and the page answers", info)
        st = os.stat(os.path.join(data, "corvane.db"))
        check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == uid,
              "the database is the service's alone (0600)", oct(st.st_mode))
        check(stat.S_IMODE(os.stat(data).st_mode) == 0o750, "the folder is 0750")
        p.send_signal(signal.SIGTERM)
        msg = sock.recv(4096).decode()
        check("STOPPING=1" in msg.split("\n"), "it tells systemd it is stopping", msg)
        check(p.wait(timeout=30) == 0, "and ends cleanly")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        log.close()
        print(open(sb.path("service.log")).read()[-2000:])


def case_launch(sb, exe):
    sb.programs()
    # A copy of the program in a folder of its own: its portable data goes beside it.
    folder = sb.path("Corvane")
    os.makedirs(folder)
    copy = os.path.join(folder, "corvane")
    shutil.copy2(exe, copy)
    runtime = sb.path("runtime")
    os.makedirs(runtime)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.Popen([copy, "launch"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        check(wait_for(lambda: system_info(8420), limit=60), "launch serves the page")
        check(wait_for(lambda: "http://localhost:8420" in sb.read("opened")),
              "and opens it", sb.read("opened"))
        check(p.poll() is None, "in the foreground")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        check(p.returncode == 0, "Ctrl-C ends it", err)
        check(out.startswith("No service installed — running Corvane from this folder.\n"
                             "Corvane is running.  data: %s/data\n" % folder),
              "as a portable instance beside the program", out)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


CASES = {
    "status": case_status,
    "verbs": case_verbs,
    "no-rights": case_no_rights,
    "install": case_install,
    "run-service": case_run_service,
    "launch": case_launch,
}


def main():
    name, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    sb = Sandbox()
    try:
        CASES[name](sb, exe)
    finally:
        sb.close()
    print("PASS:", name)


if __name__ == "__main__":
    main()
