"""The tray as a desktop panel sees it: on a private session bus with a stand-in
StatusNotifierWatcher, under Xvfb, with systemd, pkexec and the URL opener stood in
(harness.py) and a stand-in page. Reads the item and its menu through D-Bus (the exported
dbusmenu) and clicks its items the way a panel does, and keeps a picture of the menu as a
panel would draw it from that export: tray-menu.png in OUTDIR.

    tray_test.py CORVANE OUTDIR
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

from harness import Sandbox, check, skip, wait_for

try:
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError) as e:
    skip("python3-gi with GTK 3 is missing: %s" % e)

PAGE_PORT = 9431

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    """Takes the watcher's name on the session bus and notes who registers."""

    def __init__(self, bus):
        self.items = []
        self.ready = threading.Event()
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.call, self.prop,
                            None)
        Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: self.ready.set(), None)

    def call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names its object path; its bus name is the caller.
            if service.startswith("/"):
                self.items.append((sender, service))
            else:
                self.items.append((service, "/StatusNotifierItem"))
        inv.return_value(None)

    def prop(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", ["%s%s" % i for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)


class Page:
    """A stand-in manager page: /api/system answers while `up` is set."""

    def __init__(self, port):
        page = self
        self.up = False

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if not page.up:
                    self.send_response(503)
                    self.end_headers()
                    return
                body = json.dumps({"version": "0.0.0-test"}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Bus:
    """The test's side of the session bus, its loop on a thread of its own."""

    def __init__(self, address):
        self.loop = GLib.MainLoop()
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.watcher = Watcher(self.conn)
        threading.Thread(target=self.loop.run, daemon=True).start()

    def call(self, name, path, iface, method, args, reply):
        return self.conn.call_sync(name, path, iface, method, args, GLib.VariantType(reply),
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def item_props(self, item):
        return self.call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]

    def menu(self, item):
        """The menu's top-level entries: id, label, enabled, type, toggle state."""
        menu_path = self.item_props(item)["Menu"]
        _, layout = self.call(item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        out = []
        for child in layout[2]:
            cid, props, _ = child
            out.append({
                "id": cid,
                "label": props.get("label", "").replace("_", ""),
                "enabled": props.get("enabled", True),
                "type": props.get("type", "standard"),
                "visible": props.get("visible", True),
                "toggle": props.get("toggle-type", ""),
                "checked": props.get("toggle-state", 0) == 1,
            })
        return menu_path, out

    def click(self, item, cid):
        menu_path = self.item_props(item)["Menu"]
        self.call(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), "()")


RENDER = r"""
import json, sys
import gi
gi.require_version("Gtk", "3.0"); gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib
entries, out = json.loads(sys.argv[1]), sys.argv[2]
menu = Gtk.Menu()
for e in entries:
    if e["type"] == "separator":
        w = Gtk.SeparatorMenuItem()
    elif e["toggle"] == "checkmark":
        w = Gtk.CheckMenuItem(label=e["label"]); w.set_active(e["checked"])
    else:
        w = Gtk.MenuItem(label=e["label"])
    w.set_sensitive(e["enabled"])
    menu.append(w)
menu.show_all()
win = Gtk.Window(); win.set_default_size(1, 1); win.move(0, 0); win.show_all()
def pop():
    rect = Gdk.Rectangle(); rect.x, rect.y, rect.width, rect.height = 20, 20, 1, 1
    menu.popup_at_rect(win.get_window(), rect, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
    return False
def shoot():
    root = Gdk.get_default_root_window()
    w = menu.get_toplevel().get_window()
    x, y = w.get_origin()[1:]
    pb = Gdk.pixbuf_get_from_window(root, x, y, w.get_width(), w.get_height())
    pb.savev(out, "png", [], [])
    Gtk.main_quit()
    return False
GLib.timeout_add(300, pop); GLib.timeout_add(1500, shoot)
Gtk.main()
"""


def main():
    exe, outdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("dbus-daemon", "Xvfb"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            skip("%s is missing (scripts/bootstrap installs it)" % tool)
    sb = Sandbox()
    procs = []
    try:
        sb.programs()
        # The service's unit names its folder; the tray reads the address from there.
        data = sb.path("svc data")
        os.makedirs(data)
        sb.write("svc data/settings.json", '{"addr": ":%d"}\n' % PAGE_PORT)
        unit = sb.write("corvane.service", "[Service]\nExecStart=/usr/bin/corvane run-service "
                        "-data \"%s\"\n" % data)
        sb.write("fragment", unit)
        sb.write("active", "active\n")
        sb.write("enabled", "enabled\n")
        page = Page(PAGE_PORT)
        page.up = True

        bus_proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    stdout=subprocess.PIPE, text=True)
        procs.append(bus_proc)
        address = bus_proc.stdout.readline().strip()
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24",
                                 "-nolisten", "tcp"], pass_fds=(w,),
                                stderr=open(sb.path("xvfb.log"), "w"))
        procs.append(xvfb)
        os.close(w)
        # Xvfb writes the number and then a newline; the pipe stays open until it has both.
        got = b""
        while not got.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            got += chunk
        number = got.decode().strip()
        check(number.isdigit(), "Xvfb runs", number, sb.read("xvfb.log"))
        display = ":" + number

        bus = Bus(address)
        check(bus.watcher.ready.wait(10), "the stand-in watcher owns its name")
        runtime = sb.path("runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, DISPLAY=display,
                   XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
                   GDK_BACKEND="x11")
        log = open(sb.path("tray.log"), "w")
        tray = subprocess.Popen([exe, "tray"], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(tray)

        check(wait_for(lambda: bus.watcher.items, limit=30), "the tray registers its item",
              sb.read("tray.log"))
        item = bus.watcher.items[0]

        def menu_when(label, limit=15, usable=()):
            """The menu once its status reads label and the named items are enabled."""
            got = [None]

            def look():
                got[0] = bus.menu(item)[1]
                by = {e["label"]: e for e in got[0]}
                return got[0][0]["label"] == label and all(by[u]["enabled"] for u in usable)
            wait_for(look, limit=limit, step=0.2)
            return got[0]

        entries = menu_when("Running")
        shown = [(e["label"], e["type"]) for e in entries if e["visible"]]
        check(shown == [("Running", "standard"), ("", "separator"),
                        ("Open Corvane", "standard"), ("", "separator"),
                        ("Start service", "standard"), ("Stop service", "standard"),
                        ("Start at boot", "standard"), ("", "separator"),
                        ("Stop Corvane and close", "standard")],
              "the menu's items in order", shown)
        by = {e["label"]: e for e in entries}
        check(not entries[0]["enabled"], "the status item is never enabled")
        check(by["Open Corvane"]["enabled"] and by["Stop service"]["enabled"] and
              not by["Start service"]["enabled"], "running: open and stop")
        check(by["Start at boot"]["toggle"] == "checkmark" and by["Start at boot"]["checked"],
              "start at boot is a checked check item")
        props = bus.item_props(item)
        check(props["Title"] == "Solvanta Corvane — Running", "the item's title follows the state",
              props["Title"])
        check(props["Category"] == "ApplicationStatus" and props["IconName"] == "corvane" and
              os.path.isfile(os.path.join(props["IconThemePath"], "corvane.png")),
              "its icon is ours", props.get("IconThemePath"))

        # A picture of the menu as a panel draws it from the export.
        picture = os.path.join(outdir, "tray-menu.png")
        r = subprocess.run(["/usr/bin/python3", "-c", RENDER, json.dumps(entries), picture],
                           env=dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1",
                                    DBUS_SESSION_BUS_ADDRESS=address), capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0 and os.path.getsize(picture) > 0, "a picture of the menu: " +
              picture, r.stderr)

        # A second tray for this user leaves at once.
        r = subprocess.run([exe, "tray"], env=env, capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and r.stdout == "The Corvane tray is already running.\n",
              "a second tray says so and exits 0", r.stdout, r.stderr)

        page.up = False
        by = {e["label"]: e for e in menu_when("Service running, interface not answering")}
        check(not by["Open Corvane"]["enabled"], "a silent page: open is disabled")

        for active, label in (("inactive", "Stopped"), ("failed", "Stopped")):
            sb.write("active", active + "\n")
            entries = menu_when(label)
            by = {e["label"]: e for e in entries}
            check(entries[0]["label"] == label and by["Start service"]["enabled"] and
                  not by["Stop service"]["enabled"], "%s: reads %s and may be started"
                  % (active, label), entries)

        # Start through consent: the stand-in pkexec runs `corvane service start`.
        page.up = True
        bus.click(item, by["Start service"]["id"])
        entries = menu_when("Running", usable=["Stop service"])
        check(entries[0]["label"] == "Running", "start service: running after consent",
              sb.read("pkexec-calls"), sb.read("systemctl-calls"))
        check(sb.read("pkexec-calls").split("\n")[0] == exe + " service start",
              "pkexec ran this program's absolute path with the verb", sb.read("pkexec-calls"))

        # Refused consent.
        sb.write("refuse-consent", "")
        by = {e["label"]: e for e in entries}
        bus.click(item, by["Stop service"]["id"])
        seen = menu_when("Could not stop", limit=8)
        check(seen[0]["label"] == "Could not stop", "a refused consent shows as Could not stop",
              seen[0], sb.read("pkexec-calls"))
        sb.write("active", "active\n")
        os.unlink(sb.path("refuse-consent"))

        # Start at boot: unchecking asks for autostart-off.
        entries = menu_when("Running", usable=["Start at boot"])
        by = {e["label"]: e for e in entries}
        bus.click(item, by["Start at boot"]["id"])
        check(wait_for(lambda: "service autostart-off" in sb.read("pkexec-calls")) and
              wait_for(lambda: not {e["label"]: e for e in bus.menu(item)[1]}
                       ["Start at boot"]["checked"], limit=10),
              "start at boot off through consent", sb.read("pkexec-calls"))

        # Nothing installed, but something answers on the address.
        os.unlink(sb.path("active"))
        entries = menu_when("Running (not as a service)")
        by = {e["label"]: e for e in entries}
        check(not by["Start service"]["enabled"] and not by["Stop service"]["enabled"] and
              not by["Start at boot"]["enabled"] and by["Open Corvane"]["enabled"],
              "not installed: no service items", entries)
        bus.click(item, by["Open Corvane"]["id"])
        check(wait_for(lambda: sb.read("opened").strip() == "http://localhost:%d" % PAGE_PORT,
                       limit=5), "open goes to the page", sb.read("opened"))

        # Quit while the service runs: stopped first, then the tray ends.
        sb.write("active", "active\n")
        entries = menu_when("Running")
        started = time.time()
        bus.click(item, entries[-1]["id"])
        code = tray.wait(timeout=20)
        check(code == 0 and sb.read("active").strip() == "inactive",
              "quit stops the service and ends the tray (%.1fs)" % (time.time() - started),
              code, sb.read("tray.log"))
        # Its lock goes with it, and of two trays started at once exactly one runs.
        pair = [subprocess.Popen([exe, "tray"], env=env, stdout=subprocess.PIPE, text=True)
                for _ in range(2)]
        procs.extend(pair)
        wait_for(lambda: any(p.poll() is not None for p in pair), limit=20)
        time.sleep(1)
        running = [p for p in pair if p.poll() is None]
        left = [p for p in pair if p.poll() is not None]
        check(len(running) == 1 and len(left) == 1 and left[0].returncode == 0 and
              left[0].stdout.read() == "The Corvane tray is already running.\n",
              "two trays at once: one runs, the other says so",
              [p.returncode for p in pair])
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        print(sb.read("tray.log")[-3000:])
        sb.close()
    print("PASS: tray")


if __name__ == "__main__":
    main()
