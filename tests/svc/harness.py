"""What the service and tray tests share: stand-ins for the system's programs, put in place
of the real ones inside the test's own mount namespace (the test runs under
`unshare -m --propagation private`, inside scripts/isolated), and small waits.

Stand-ins, each a script that logs its calls into the test's folder:
  /usr/bin/systemctl  answers `show` from files in the folder (active, enabled, fragment)
                      and changes them for start, stop, enable, disable, daemon-reload
  /usr/bin/pkexec     runs its arguments (as the test's user), or refuses (exit 126) while
                      the file refuse-consent exists
  /usr/bin/xdg-open   notes the URL it was asked to open
and /etc/passwd and /etc/group copies that hold the service account "corvane".
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77

SYSTEMCTL = r"""#!/bin/sh
d=%(dir)s
echo "$*" >> "$d/systemctl-calls"
unit=/etc/systemd/system/corvane.service
case "$*" in
  *" show "*)
    if [ -f "$d/active" ]; then
      echo "LoadState=loaded"; echo "ActiveState=$(cat "$d/active")"
      echo "UnitFileState=$(cat "$d/enabled" 2>/dev/null || echo disabled)"
      if [ -f "$d/fragment" ]; then echo "FragmentPath=$(cat "$d/fragment")";
      else echo "FragmentPath=$unit"; fi
    else
      echo "LoadState=not-found"; echo "ActiveState=inactive"; echo "UnitFileState="
      echo "FragmentPath="
    fi ;;
  *" start "*) [ -f "$d/refuse-start" ] && { echo "Job failed" >&2; exit 1; }
               echo active > "$d/active" ;;
  *" stop "*) [ -f "$d/active" ] && echo inactive > "$d/active" ;;
  *" enable "*) echo enabled > "$d/enabled" ;;
  *" disable "*) echo disabled > "$d/enabled" ;;
  *" daemon-reload"*)
    if [ -f "$unit" ]; then [ -f "$d/active" ] || echo inactive > "$d/active";
    else rm -f "$d/active" "$d/enabled"; fi ;;
esac
exit 0
"""

PKEXEC = r"""#!/bin/sh
d=%(dir)s
echo "$*" >> "$d/pkexec-calls"
[ -f "$d/refuse-consent" ] && exit 126
exec "$@"
"""

XDG_OPEN = r"""#!/bin/sh
echo "$*" >> %(dir)s/opened
"""

ACCOUNT_UID = 64990


def skip(why):
    print("SKIP:", why)
    sys.exit(SKIP)


def check(cond, what, *detail):
    if not cond:
        print("FAIL:", what)
        for d in detail:
            print("  ", d)
        sys.exit(1)
    print("ok:", what)


class Sandbox:
    """A folder of the test's own and the stand-ins bound over the system's programs."""

    def __init__(self):
        if os.geteuid() != 0:
            skip("needs root in its mount namespace (run through scripts/isolated)")
        if os.environ.get("CORVANE_ISOLATED") != "1":
            skip("run through scripts/isolated")
        # The stand-ins must never reach the host's real mounts: the test's own namespace
        # is not the one it was started from.
        try:
            shared = os.stat("/proc/self/ns/mnt").st_ino == \
                os.stat("/proc/%d/ns/mnt" % os.getppid()).st_ino
        except OSError:
            shared = True
        if shared:
            skip("not in a private mount namespace (run under unshare -m)")
        self.dir = tempfile.mkdtemp(prefix="corvane-svc-")
        os.chmod(self.dir, 0o755)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text, mode=0o644):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)
        return self.path(name)

    def read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def bind(self, src, target):
        subprocess.run(["mount", "--bind", src, target], check=True)

    def stand_in(self, target, template):
        if not os.path.exists(target):
            skip("%s is missing (scripts/bootstrap installs it)" % target)
        name = os.path.basename(target) + ".standin"
        self.bind(self.write(name, template % {"dir": self.dir}, 0o755), target)

    def programs(self):
        self.stand_in("/usr/bin/systemctl", SYSTEMCTL)
        self.stand_in("/usr/bin/pkexec", PKEXEC)
        self.stand_in("/usr/bin/xdg-open", XDG_OPEN)
        # The unit folder starts empty.
        os.makedirs("/etc/systemd/system", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc/systemd/system"], check=True)

    def account(self):
        """The service account, in copies of the account files; its uid."""
        for name, line in (("passwd", "corvane:x:%d:%d:Solvanta Corvane:/var/lib/corvane:"
                                      "/usr/sbin/nologin\n" % (ACCOUNT_UID, ACCOUNT_UID)),
                           ("group", "corvane:x:%d:\n" % ACCOUNT_UID)):
            with open("/etc/" + name) as f:
                text = f.read()
            if not any(l.startswith("corvane:") for l in text.splitlines()):
                text += line
            self.bind(self.write(name, text), "/etc/" + name)
        return int(run(["id", "-u", "corvane"]).stdout)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run(argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 60)
    return subprocess.run(argv, **kw)


def system_info(port, timeout=0.7):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/system" % port, timeout=timeout) as r:
            return json.loads(r.read())
    except Exception:
        return None


def wait_for(fn, limit=20.0, step=0.1):
    end = time.time() + limit
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return fn()
