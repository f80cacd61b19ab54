#pragma once

#include <string_view>

namespace corvane::cli {

// The usage text, written verbatim to standard error for -h and unknown commands.
inline constexpr std::string_view kUsage = R"(corvane - Solvanta fleet manager

  corvane scan [-cidr 192.168.2.0/24] [-known ip,ip] [-w 4.5s]
      Broadcast for devices. -cidr adds a unicast sweep for subnets the
      broadcast cannot reach; -known probes specific addresses directly.

  corvane
      With no arguments at all: run in portable mode, keeping state in a "data"
      folder beside this file, and open the page. Nothing is installed.

  corvane serve [-data DIR] [-addr :8420]
      Run the fleet manager in the foreground: discovery, registry and the
      browser UI. Pass -data for portable mode — no installation, no
      administrator rights, state kept in that directory.

  corvane install | uninstall | status
      Register Corvane as a system service so it starts at boot, remove it
      again, or report what the service manager thinks. Installing and removing
      need administrator rights; asking does not.

  corvane service start | stop | autostart-on | autostart-off
      Control the installed service. Stopping it takes the web interface with
      it, which is why this is here and not in that interface. Needs
      administrator rights; the tray asks for them for you.

  corvane tray
      A tray icon: whether it is running, open it, start or stop the service,
      and whether Windows starts it at boot. This is the local control panel —
      the one place that can switch Corvane off without locking you out of it.

  corvane launch
      What the desktop shortcut does: show the tray, start the service if it is
      not running, and open the page once it answers.

  corvane passwd [-data DIR] [-remove]
      Set the operator password that other machines sign in with (asked twice
      on a terminal, else one line from standard input), or remove it. Until
      one is set, other machines can only look. Takes effect at once.

  corvane watch [-db corvane.db]
      Monitor the fleet continuously, persisting to the database and
      reporting presence transitions. Ctrl-C to stop.

  corvane devices [-db corvane.db]
      List the recorded fleet.

  corvane events [-db corvane.db] [-n 40]
      Show the most recent fleet events, newest first.

  corvane ifaces
      Show the interfaces probes would be sent from.

  corvane identify <ip>
      Send a HIGHLIGHT pulse. Not acknowledged by the device.
)";

}  // namespace corvane::cli
