#!/usr/bin/env python3
"""The package under a real systemd: a Debian 12 tree booted with systemd-nspawn, with a
private network, where the .deb is installed with apt, started, restarted, killed, stopped,
upgraded, refused by a database from a newer release, removed, purged and installed again,
and then removed and installed once more from a chroot, where no systemd runs.

    systemd_test.py SOURCE_DIR LUMISIM [--keep] [--next-from-source]
                    [--debs=FIRST.deb,NEXT.deb]

SOURCE_DIR is the tree (its packages are built with scripts/package); LUMISIM the emulator
that answers discovery inside the container. The tree the container boots is made once by
debootstrap in build/systemd/bookworm and reused; each run boots a copy of it
(build/systemd/run, left in place after a failure or with --keep). --debs takes packages
already built (the package and its next release) instead of building them;
--next-from-source builds the next release from the tree with one migration more (see
build_packages) rather than repacking the package with a higher version. Only debootstrap and apt
on the host side read the Debian mirror apt on this machine uses, and only for what the
cached tree lacks; the container itself has no network but its own loopback.

Every step prints what it saw; the first check that fails ends the run (exit 1). Needs root,
systemd-nspawn and debootstrap: without them it skips (exit 77).
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
UNIT = "corvane.service"
DATA = "/var/lib/corvane"
API = "http://127.0.0.1:8420"
# Inside the container: the test's tools, nothing of the host's environment.
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive", "SYSTEMD_PAGER": "",
       "SYSTEMD_COLORS": "0"}
# What the tree holds besides a minimal Debian: systemd to boot, apt to install with, and
# the tools the checks use inside (curl, openssl as the feed's HTTPS server).
INCLUDE = "systemd,systemd-sysv,dbus,apt,curl,openssl,iproute2"
# Installed in the container beside the package: avahi-browse for the mDNS check, and the
# sanitizer runtimes of the development build's lumisim.
TOOLS = ["avahi-utils", "libasan8", "libubsan1"]


class Failed(Exception):
    pass


def check(cond, what, *detail):
    if not cond:
        raise Failed(what + "".join("\n    " + str(d).rstrip() for d in detail if d))
    print("ok   " + what, flush=True)


def note(text):
    print("     " + text, flush=True)


def run(argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def must(argv, what, timeout=600, **kw):
    r = run(argv, timeout=timeout, **kw)
    if r.returncode != 0:
        raise Failed("%s: exit %d\n%s%s" % (what, r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    return r


# ---- the cached tree -------------------------------------------------------------------

def mirror():
    for line in open("/etc/apt/sources.list.d/debian.sources"):
        if line.startswith("URIs:"):
            return line.split()[1]
    raise Failed("no Debian mirror in /etc/apt/sources.list.d/debian.sources")


def in_chroot(root, argv, what, network=False, timeout=900):
    """argv in the tree, as root. Without network the chroot gets a network namespace of its
    own: nothing a package's scripts start there can reach the host's network."""
    pre = [] if network else ["unshare", "-n"]
    return must(pre + ["chroot", root] + argv, what, timeout=timeout, env=ENV)


def make_tree(tree):
    tmp = tree + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    t = time.monotonic()
    must(["debootstrap", "--variant=minbase", "--include=" + INCLUDE, "bookworm", tmp, mirror()],
         "debootstrap", timeout=1800)
    # The same archive as the host's apt: its suites and keys.
    os.makedirs(tmp + "/etc/apt/sources.list.d", exist_ok=True)
    shutil.copy("/etc/apt/sources.list.d/debian.sources", tmp + "/etc/apt/sources.list.d/")
    if os.path.exists(tmp + "/etc/apt/sources.list"):
        os.remove(tmp + "/etc/apt/sources.list")
    in_chroot(tmp, ["apt-get", "update", "-q"], "apt-get update in the tree", network=True)
    with open(tmp + "/etc/hostname", "w") as f:
        f.write("corvane-test\n")
    # Booted in a container with no console: no getty waits for one.
    for unit in ("console-getty.service", "getty@tty1.service"):
        os.symlink("/dev/null", tmp + "/etc/systemd/system/" + unit)
    os.rename(tmp, tree)
    note("made the tree with debootstrap in %.0f s" % (time.monotonic() - t))


def fetch_packages(tree, debs):
    """Puts what the packages and the test's tools need into the tree's apt cache, so that
    apt inside the container, which has no network, resolves them as a user's apt would.
    Reads the mirror only for what the cache lacks."""
    for deb in debs:
        name = "/tmp/" + os.path.basename(deb)
        shutil.copy(deb, tree + name)
        try:
            in_chroot(tree, ["apt-get", "install", "-q", "-y", "--download-only", name] + TOOLS,
                      "download what %s needs" % os.path.basename(deb), network=True)
        finally:
            os.remove(tree + name)


# ---- the booted container ----------------------------------------------------------------

class Container:
    def __init__(self, root, log):
        self.root = root
        self.log = open(log, "ab")
        self.nspawn = None
        self.pid = None

    def boot(self):
        t = time.monotonic()
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", self.root, "--private-network", "--register=no",
             "--keep-unit", "-b", "--console=passive"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        # The container's PID 1: the child of nspawn that runs systemd.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.pid is None:
            if self.nspawn.poll() is not None:
                raise Failed("systemd-nspawn ended with %d" % self.nspawn.returncode)
            for task in os.listdir("/proc/%d/task" % self.nspawn.pid):
                try:
                    kids = open("/proc/%d/task/%s/children" % (self.nspawn.pid, task)).read()
                except OSError:
                    continue
                for kid in kids.split():
                    try:
                        if open("/proc/%s/comm" % kid).read().strip() == "systemd":
                            self.pid = int(kid)
                    except OSError:
                        pass
            time.sleep(0.1)
        if self.pid is None:
            raise Failed("no systemd in the container within 60 s")
        # Until the manager answers on its bus, systemctl says nothing.
        state = wait_for(lambda: self.sh("systemctl is-system-running --wait",
                                         timeout=120).stdout.strip(), 60)
        failed = self.sh("systemctl --failed --no-legend --plain").stdout.strip()
        check(state in ("running", "degraded"),
              "the container booted: %s in %.1f s" % (state, time.monotonic() - t), failed)
        if failed:
            note("failed units in the container: " + failed.replace("\n", "; "))

    def sh(self, script, timeout=300):
        return run(["nsenter", "-t", str(self.pid), "-a", "/bin/sh", "-c", script],
                   timeout=timeout, env=ENV)

    def must(self, script, what, timeout=300):
        r = self.sh(script, timeout=timeout)
        if r.returncode != 0:
            raise Failed("%s: %s: exit %d\n%s%s" % (what, script, r.returncode, r.stdout[-3000:],
                                                     r.stderr[-3000:]))
        return r

    def prop(self, name, unit=UNIT):
        return self.sh("systemctl show -P %s %s" % (name, unit)).stdout.strip()

    def active(self):
        return self.sh("systemctl is-active " + UNIT).stdout.strip()

    def wait_state(self, want, within, unit=UNIT):
        t = time.monotonic()
        while True:
            state = self.sh("systemctl is-active " + unit).stdout.strip()
            if state == want:
                return time.monotonic() - t
            if time.monotonic() - t > within:
                return None
            time.sleep(0.1)

    def api(self, method, path, body=None, timeout=30):
        cmd = "curl -sS -m %d -X %s -w '\\n%%{http_code}' %s%s" % (timeout, method, API, path)
        if body is not None:
            cmd += " -H 'Content-Type: application/json' --data-binary %s" % shq(json.dumps(body))
        r = self.sh(cmd, timeout=timeout + 10)
        text, _, code = r.stdout.rpartition("\n")
        return (int(code) if code.isdigit() else 0), text

    def api_json(self, method, path, body=None, want=200):
        code, text = self.api(method, path, body)
        if code != want:
            raise Failed("%s %s: %d %s" % (method, path, code, text))
        return json.loads(text)

    def journal(self, args):
        return self.sh("journalctl --no-pager " + args).stdout

    def cursor(self):
        out = self.sh("journalctl --no-pager -n 0 --show-cursor").stdout
        m = re.search(r"-- cursor: (\S+)", out)
        return m.group(1) if m else ""

    def poweroff(self):
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None and self.pid is not None:
            self.sh("systemctl poweroff --no-block")
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                # The nspawn this test started, by its process id.
                os.kill(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        self.nspawn = None
        self.pid = None


def shq(s):
    return "'" + s.replace("'", "'\\''") + "'"


def wait_for(fn, within, step=0.2):
    deadline = time.monotonic() + within
    while True:
        v = fn()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


# ---- the checks ---------------------------------------------------------------------------

def main_pid(c):
    return int(c.prop("MainPID") or 0)


def ready_seconds(c):
    """From the exec of the main process to the unit being active: with Type=notify that is
    the moment READY=1 arrived."""
    start = int(c.prop("ExecMainStartTimestampMonotonic") or 0)
    active = int(c.prop("ActiveEnterTimestampMonotonic") or 0)
    return (active - start) / 1e6


def check_running(c, what):
    pid = main_pid(c)
    user = c.sh("stat -c %%U /proc/%d" % pid).stdout.strip()
    status = c.prop("StatusText")
    check(c.active() == "active" and c.prop("Type") == "notify" and status.startswith("Serving "),
          "%s: active through READY=1 %.2f s after exec (status %r)" % (what, ready_seconds(c),
                                                                       status))
    check(user == "corvane", "%s: the main process %d runs as %s" % (what, pid, user))


def sqlite_version(path):
    with open(path, "rb") as f:
        f.seek(60)
        return int.from_bytes(f.read(4), "big")


def set_sqlite_version(path, v):
    with open(path, "r+b") as f:
        f.seek(60)
        f.write(v.to_bytes(4, "big"))


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def own_lines(c, cursor, pattern):
    out = c.journal("-u %s --after-cursor=%s -o cat" % (UNIT, shq(cursor)))
    return [l for l in out.splitlines() if re.search(pattern, l)]


def build_packages(source, work, from_source):
    """The package of the tree, and its next release: with from_source built again from an
    edited copy (next_version.py: a new version and one migration more), which costs a
    second build of the whole program (its precompiled header defeats ccache); otherwise
    the same package with its version one step up, which is what the package's scripts and
    systemd see of an upgrade."""
    r = must([os.path.join(source, "scripts", "package"), "--out", os.path.join(work, "dist")],
             "scripts/package", timeout=3600, cwd=source)
    deb = [l for l in r.stdout.splitlines() if l.endswith(".deb")][-1]
    if from_source:
        nextv = os.path.join(source, "tests", "systemd", "next_version.py")
        r = must([os.path.join(source, "scripts", "package"), "--out",
                  os.path.join(work, "next"), "--edit", "python3 " + shq(nextv)],
                 "scripts/package of the next release", timeout=3600, cwd=source)
        return deb, [l for l in r.stdout.splitlines() if l.endswith(".deb")][-1]
    return deb, repack_next(deb, work)


def repack_next(deb, work):
    tree = os.path.join(work, "next-tree")
    os.makedirs(tree)
    must(["dpkg-deb", "-R", deb, tree], "dpkg-deb -R")
    control = os.path.join(tree, "DEBIAN", "control")
    text = open(control).read()
    version = re.search(r"^Version: (\S+)$", text, re.M).group(1)
    bumped = version + "+next"
    open(control, "w").write(text.replace("Version: " + version, "Version: " + bumped, 1))
    os.makedirs(os.path.join(work, "next"), exist_ok=True)
    out = os.path.join(work, "next", os.path.basename(deb).replace(version, bumped))
    must(["dpkg-deb", "--root-owner-group", "-b", tree, out], "dpkg-deb -b")
    return out


def test(source, lumisim, work, keep, debs, next_from_source):
    tree = os.path.join(source, "build", "systemd", "bookworm")
    root = os.path.join(source, "build", "systemd", "run")
    t_all = time.monotonic()

    # The package and its next release.
    t = time.monotonic()
    deb, deb2 = debs or build_packages(source, work, next_from_source)
    v1 = must(["dpkg-deb", "-f", deb, "Version"], "version").stdout.strip()
    v2 = must(["dpkg-deb", "-f", deb2, "Version"], "version").stdout.strip()
    note("built %s and %s in %.0f s" % (os.path.basename(deb), os.path.basename(deb2),
                                         time.monotonic() - t))

    t = time.monotonic()
    cold = not os.path.isdir(tree)
    if cold:
        make_tree(tree)
    fetch_packages(tree, [deb, deb2])
    shutil.rmtree(root, ignore_errors=True)
    must(["cp", "-a", "--reflink=auto", tree, root], "copy the tree")
    for d in (deb, deb2):
        shutil.copy(d, root + "/root/")
    shutil.copy(lumisim, root + "/usr/local/bin/lumisim")
    note("%s tree copied in %.0f s" % ("new" if cold else "cached", time.monotonic() - t))
    make_feed(root, work)

    c = Container(root, os.path.join(work, "nspawn.log"))
    try:
        c.boot()
        booted_checks(c, root, v1, v2)
        c.poweroff()
        without_systemd(c, root, v2)
    finally:
        c.poweroff()
    note("whole run %.0f s" % (time.monotonic() - t_all))
    if not keep:
        shutil.rmtree(root, ignore_errors=True)


def make_feed(root, work):
    """A firmware and profile feed over HTTPS with a CA of its own, for openssl s_server in
    the container: the profile list is an empty list."""
    feed = root + "/srv/feed"
    os.makedirs(feed + "/corvane")
    with open(feed + "/corvane/profiles.json", "w") as f:
        f.write("[]\n")
    ca = work + "/ca"
    os.makedirs(ca)
    must(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
          "/CN=corvane-test-ca", "-keyout", ca + "/ca.key", "-out", ca + "/ca.pem"], "CA")
    must(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=feed", "-keyout",
          feed + "/feed.key", "-out", ca + "/feed.csr"], "feed key")
    with open(ca + "/san.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    must(["openssl", "x509", "-req", "-in", ca + "/feed.csr", "-CA", ca + "/ca.pem", "-CAkey",
          ca + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ca + "/san.ext", "-out",
          feed + "/feed.pem"], "feed certificate")
    os.makedirs(root + "/usr/local/share/corvane-test")
    shutil.copy(ca + "/ca.pem", root + "/usr/local/share/corvane-test/feed-ca.pem")


def booted_checks(c, root, v1, v2):
    db = root + DATA + "/corvane.db"
    settings = root + DATA + "/settings.json"

    # The container's only network is its loopback: multicast on it, before avahi-daemon
    # comes with the package, so that mDNS is published there.
    c.must("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1",
           "multicast on loopback")

    # Installed with apt, as a user would: the dependencies come from the archive (here the
    # tree's apt cache), the service starts from the package's scripts.
    t = time.monotonic()
    r = c.must("apt-get install -y -q /root/corvane_%s_*.deb" % v1, "apt-get install")
    took = time.monotonic() - t
    new = re.search(r"The following NEW packages will be installed:\n((?:  .*\n)+)", r.stdout)
    note("apt-get install took %.0f s for %d new packages (the dependencies and recommends)"
         % (took, len(new.group(1).split()) if new else 0))
    # The package's postinst asked for the start; the job ends when READY=1 arrives.
    state = c.active()
    began = int(c.prop("InactiveExitTimestampMonotonic") or 0)
    active = int(c.prop("ActiveEnterTimestampMonotonic") or 0)
    check(state == "active" and 0 < active - began <= 10e6,
          "active when apt-get returned: %.2f s from the postinst's start to active" %
          ((active - began) / 1e6))
    check_running(c, "after install")
    code, page = c.api("GET", "/")
    system = c.api_json("GET", "/api/system")
    check(code == 200 and "<html" in page.lower() and system.get("version"),
          "page and API answer inside the container: GET / %d, version %s, port %s" %
          (code, system.get("version"), system.get("port")))
    # The test's own tools, from the same apt cache.
    c.must("apt-get install -y -q " + " ".join(TOOLS), "the test's tools")

    # The service verbs, as root, against the real unit.
    out = c.must("corvane status", "corvane status").stdout
    check(out == "service: running\ndata:    %s\naddress: :8420\nenabled: true\n" % DATA,
          "corvane status: " + out.replace("\n", " | "), out)
    t = time.monotonic()
    out = c.must("corvane service stop", "corvane service stop").stdout
    took = time.monotonic() - t
    status = c.must("corvane status", "corvane status").stdout.splitlines()[0]
    check(out == "stopped\n" and c.active() == "inactive" and status == "service: stopped",
          "corvane service stop: %r in %.1f s; systemd says %s; %s" %
          (out.strip(), took, c.active(), status))
    # While it is stopped: the feed of this test and its CA, in the settings file.
    s = json.load(open(settings))
    s["firmware_feed"] = "https://127.0.0.1:8443"
    s["feed_ca_file"] = "/usr/local/share/corvane-test/feed-ca.pem"
    with open(settings, "w") as f:
        json.dump(s, f, indent=2)
    out = c.must("corvane service start", "corvane service start").stdout
    status = c.must("corvane status", "corvane status").stdout.splitlines()[0]
    check(out == "started\n" and c.active() == "active" and status == "service: running",
          "corvane service start: %r; systemd says %s; %s" % (out.strip(), c.active(), status))
    for verb, msg, want in (
            ("autostart-off", "it will no longer start at boot; start it from the tray when "
             "wanted\n", "disabled"), ("autostart-on", "it will start at boot\n", "enabled")):
        out = c.must("corvane service " + verb, verb).stdout
        enabled = c.sh("systemctl is-enabled " + UNIT).stdout.strip()
        check(out == msg and enabled == want,
              "corvane service %s: %r; systemctl is-enabled: %s" % (verb, out.strip(), enabled))

    # A setting (discovery on loopback, where lumisim answers) and a renamed device.
    c.must("systemd-run --unit=lumisim /usr/local/bin/lumisim -n 3 -source 2 -fps 10 "
           "-unicast 127.0.0.1", "lumisim")
    c.must("cd /srv/feed && systemd-run --unit=feed --working-directory=/srv/feed "
           "openssl s_server -quiet -accept 127.0.0.1:8443 -cert feed.pem -key feed.key -WWW",
           "the feed")
    disc = c.api_json("GET", "/api/discovery/settings")
    disc["include_loopback"] = True
    disc["extra_cidrs"] = ["127.0.0.0/29"]
    c.api_json("PUT", "/api/discovery/settings", disc)
    c.must("systemctl restart " + UNIT, "restart")
    devices = wait_for(lambda: [d for d in c.api_json("GET", "/api/devices")
                                if d.get("state") == "online"], 40)
    check(len(devices) == 3, "discovery under the unit's sandbox: %d lumisim devices online" %
          len(devices), c.journal("-u corvane -n 20 -o cat"))
    mac = sorted(d["mac"] for d in devices)[0]
    c.api_json("PATCH", "/api/devices/" + mac, {"name": "Truss left"})

    # The sandbox leaves mDNS (avahi-daemon over the system bus), Art-Net and sACN and the
    # feed's HTTPS working.
    system = wait_for(lambda: (lambda s: s if s.get("mdns") else None)(
        c.api_json("GET", "/api/system")), 15)
    browse = wait_for(lambda: [l for l in c.sh("timeout 5 avahi-browse -rtp _http._tcp")
                               .stdout.splitlines() if l.startswith("=") and
                               "Solvanta\\032Corvane;" in l], 15)
    check(system and browse, "mDNS: advertised as %s; avahi-browse sees %s" %
          ((system or {}).get("mdns"), (browse or [""])[0]))
    system = c.api_json("GET", "/api/system")
    traffic = wait_for(lambda: c.api_json("GET", "/api/traffic").get("universes"), 15)
    check(system.get("listening") and traffic,
          "Art-Net and sACN listening; universes seen from lumisim's source: %s" %
          [u.get("universe") for u in traffic or []], json.dumps(system))
    code, text = c.api("POST", "/api/catalog/update", {})
    check(code == 200 and json.loads(text).get("ok"),
          "the feed over HTTPS with its own CA: POST /api/catalog/update → %d %s" % (code, text))

    c.must("systemctl restart " + UNIT, "restart")
    check_running(c, "after systemctl restart")
    disc = c.api_json("GET", "/api/discovery/settings")
    dev = c.api_json("GET", "/api/devices/" + mac)
    check(disc.get("include_loopback") is True and disc.get("extra_cidrs") == ["127.0.0.0/29"]
          and dev.get("name") == "Truss left",
          "after systemctl restart: include_loopback %s, extra_cidrs %s, %s named %r" %
          (disc.get("include_loopback"), disc.get("extra_cidrs"), mac, dev.get("name")))

    # A crash: systemd starts it again.
    pid = main_pid(c)
    restarts = int(c.prop("NRestarts"))
    c.must("kill -9 %d" % pid, "kill -9")
    t = time.monotonic()
    back = wait_for(lambda: c.active() == "active" and main_pid(c) not in (0, pid), 10, 0.05)
    took = time.monotonic() - t
    dev = c.api_json("GET", "/api/devices/" + mac)
    check(back and took <= 3 and int(c.prop("NRestarts")) == restarts + 1,
          "kill -9 %d: active again as %d after %.1f s (NRestarts %s)" %
          (pid, main_pid(c), took, c.prop("NRestarts")))
    check(dev.get("name") == "Truss left", "after the crash the device is still named %r" %
          dev.get("name"))

    # A stop: STOPPING=1 reaches systemd (its own debug log says so), and it ends in time.
    cur = c.cursor()
    c.must("systemctl log-level debug", "log-level")
    t = time.monotonic()
    c.must("systemctl stop " + UNIT, "stop")
    took = time.monotonic() - t
    c.must("systemctl log-level info", "log-level")
    notes = [l for l in c.journal("--after-cursor=%s -o cat" % shq(cur)).splitlines()
             if "STOPPING=1" in l and "corvane" in l]
    check(took <= 5 and notes and c.active() == "inactive",
          "systemctl stop: %.1f s; systemd: %s" % (took, notes[:1]))
    settle = c.sh("systemctl show -P Result " + UNIT).stdout.strip()
    check(settle == "success", "the stop ended cleanly (Result=%s)" % settle)
    before = sqlite_version(db)

    # An upgrade over the running service: one restart, data kept, the migration run.
    c.must("systemctl start " + UNIT, "start")
    cur = c.cursor()
    inv = c.prop("InvocationID")
    c.must("apt-get install -y -q /root/corvane_%s_*.deb" % v2, "upgrade")
    installed = c.sh("dpkg-query -W -f '${Version}' corvane").stdout
    runs = own_lines(c, cur, r"msg=\"service running\"")
    stops = own_lines(c, cur, r"msg=\"service stopping\"")
    system = c.api_json("GET", "/api/system")
    dev = c.api_json("GET", "/api/devices/" + mac)
    check(installed == v2 and len(runs) == 1 and len(stops) == 1 and
          c.prop("InvocationID") != inv,
          "upgrade %s → %s: stopped %d and started %d time(s); the program says version %s" %
          (v1, installed, len(stops), len(runs), system.get("version")))
    check_running(c, "after the upgrade")
    check(dev.get("name") == "Truss left" and
          c.api_json("GET", "/api/discovery/settings").get("include_loopback") is True,
          "after the upgrade: the device is named %r and the setting kept" % dev.get("name"))
    c.must("systemctl stop " + UNIT, "stop")
    after = sqlite_version(db)
    if system.get("version", "").endswith("-next"):
        # Built from source by next_version.py, with one migration more.
        note_ = run(["sqlite3", "file:%s?immutable=1" % db,
                     "SELECT note FROM upgrade_check"]).stdout.strip()
        check(after == before + 1 and note_ == "migrated by the next release",
              "the upgrade ran the next release's migration: schema %d → %d (%s)" %
              (before, after, note_))
    else:
        check(after == before, "the upgrade kept the schema at %d: the next release is the "
              "same program, with no migration to run" % after)

    # A database from a newer release: refused, untouched, the unit failed and left so.
    check(not os.path.exists(db + "-wal") or os.path.getsize(db + "-wal") == 0,
          "the stopped service left no write-ahead log")
    set_sqlite_version(db, after + 1)
    digest = sha(db)
    c.sh("systemctl start " + UNIT)
    time.sleep(4)  # long enough for several restarts, were there any
    result = {k: c.prop(k) for k in ("ActiveState", "Result", "ExecMainStatus", "NRestarts")}
    # What the failed run itself wrote, at error priority.
    errors = c.journal("-p err -o cat _SYSTEMD_INVOCATION_ID=" + c.prop("InvocationID"))
    check(result["ActiveState"] == "failed" and result["ExecMainStatus"] == "78" and
          result["NRestarts"] == "0",
          "a database of schema %d: the unit is %s (Result=%s, status %s, restarts %s)" %
          (after + 1, result["ActiveState"], result["Result"], result["ExecMainStatus"],
           result["NRestarts"]))
    check("written by a newer Corvane" in errors,
          "the journal at priority err says: " + errors.strip().replace("\n", " | "))
    check(sha(db) == digest and sqlite_version(db) == after + 1,
          "the database is byte for byte as it was")
    out = c.sh("corvane status").stdout.splitlines()[0]
    note("corvane status then: " + out)
    set_sqlite_version(db, after)
    c.must("systemctl reset-failed %s && systemctl start %s" % (UNIT, UNIT), "start again")
    check_running(c, "with the database of its own version again")

    # The journal: levels as systemd's, each line once.
    check_journal(c)

    # The sandbox, as systemd scores it.
    out = c.must("systemd-analyze security --no-pager " + UNIT, "systemd-analyze").stdout
    m = re.search(r"Overall exposure level for corvane.service: ([0-9.]+) (\w+)", out)
    check(m and float(m.group(1)) <= 2.0, "systemd-analyze security: exposure %s %s" %
          (m.group(1), m.group(2)) if m else "systemd-analyze security", out[-2000:])
    for line in out.splitlines():
        if line.startswith("✗"):
            note(re.sub(r"\s{2,}", "  ", line.strip()))

    # Removal keeps the data, purging removes it, and it installs again.
    c.must("dpkg -r corvane", "dpkg -r")
    state = c.active()
    enabled = c.sh("systemctl is-enabled " + UNIT).stdout.strip()
    check(state in ("inactive", "failed") and enabled != "enabled" and
          os.path.isfile(db) and os.path.isfile(settings),
          "dpkg -r: the service is %s, %s, and %s keeps %s" %
          (state, enabled or "unknown to systemd", DATA, sorted(os.listdir(root + DATA))))
    c.must("dpkg -P corvane", "dpkg -P")
    check(not os.path.exists(root + DATA),
          "dpkg -P: %s is gone; systemd: %s" % (DATA, c.sh("systemctl is-enabled " + UNIT)
                                                 .stdout.strip() or "no such unit"))
    c.must("apt-get install -y -q /root/corvane_%s_*.deb" % v2, "install again")
    check(c.wait_state("active", 10) is not None, "installed again: active")
    check_running(c, "installed again")
    system = c.api_json("GET", "/api/system")
    check(system.get("devices") == 0, "installed again: a new fleet of %d devices answers" %
          system.get("devices"))


def check_journal(c):
    entries = [json.loads(l) for l in c.journal("-u %s -o json" % UNIT).splitlines() if l]
    own = [e for e in entries if e.get("SYSLOG_IDENTIFIER") == "corvane"]
    wrong = []
    for e in own:
        msg = e.get("MESSAGE", "")
        if not isinstance(msg, str):
            continue
        level = re.search(r" level=(\w+) ", msg)
        want = {"DEBUG": "7", "INFO": "6", "WARN": "4", "ERROR": "3"}.get(
            level.group(1) if level else ("ERROR" if msg.startswith("error: ") else ""))
        if want is None or e.get("PRIORITY") != want:
            wrong.append("%s %s" % (e.get("PRIORITY"), msg))
    check(own and not wrong, "journal: %d lines of corvane, each at its own priority" % len(own),
          *wrong[:5])
    seen = {}
    twice = []
    for e in own:
        key = (e.get("_PID"), e.get("MESSAGE"))
        if key in seen:
            twice.append(str(key))
        seen[key] = True
    check(not twice, "journal: no line logged twice", *twice[:5])
    warn = c.journal("-u %s -p warning -o cat" % UNIT)
    lines = [l for l in warn.splitlines() if l.strip()]
    loud = [l for l in lines if "level=INFO" in l or "level=DEBUG" in l]
    check(not loud, "journalctl -u corvane -p warning: %d lines, none below warning" % len(lines),
          *loud[:5])
    for l in lines:
        note(l[:200])


def without_systemd(c, root, v2):
    """The package's scripts with no systemd running (a chroot, as when an image is built):
    removal and installation succeed, and the service starts at the next boot."""
    policy = root + "/usr/sbin/policy-rc.d"
    with open(policy, "w") as f:
        # Other packages' init scripts must not start anything in the chroot.
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(policy, 0o755)
    try:
        r = run(["unshare", "-n", "chroot", root, "dpkg", "-r", "corvane"], env=ENV)
        check(r.returncode == 0, "no systemd: dpkg -r corvane exits 0", r.stdout, r.stderr)
        r = run(["unshare", "-n", "chroot", root, "sh", "-c",
                 "apt-get install -y -q /root/corvane_%s_*.deb" % v2], env=ENV)
        check(r.returncode == 0, "no systemd: apt-get install exits 0", r.stdout[-2000:],
              r.stderr)
    finally:
        os.remove(policy)
    link = root + "/etc/systemd/system/multi-user.target.wants/" + UNIT
    check(os.path.islink(link), "no systemd: %s is enabled for the next boot (%s → %s)" %
          (UNIT, link[len(root):], os.readlink(link) if os.path.islink(link) else None))
    c.boot()
    check(c.wait_state("active", 30) is not None, "booted again: corvane started at boot")
    check_running(c, "at boot")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    debs = None
    for a in sys.argv[1:]:
        if a.startswith("--debs="):
            debs = [os.path.abspath(d) for d in a[len("--debs="):].split(",")]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source, lumisim = os.path.abspath(args[0]), os.path.abspath(args[1])
    if os.geteuid() != 0:
        print("skip: needs root (debootstrap, systemd-nspawn)")
        return SKIP
    for tool in ("systemd-nspawn", "debootstrap", "sqlite3", "nsenter"):
        if shutil.which(tool) is None:
            print("skip: no %s (scripts/bootstrap installs it)" % tool)
            return SKIP
    work = tempfile.mkdtemp(prefix="corvane-systemd-")
    try:
        test(source, lumisim, work, "--keep" in sys.argv, debs,
             "--next-from-source" in sys.argv)
    except Failed as e:
        print("FAIL " + str(e), flush=True)
        log = os.path.join(work, "nspawn.log")
        if os.path.exists(log):
            print("---- the container's console (last lines)")
            print(open(log, errors="replace").read()[-3000:])
        print("the container's tree stays in build/systemd/run")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
