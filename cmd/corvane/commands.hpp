// The commands of the corvane executable. Each takes the arguments after its command word
// and returns an error for main to print as "error: <message>" (exit status 1).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvane::cli {

using Args = std::vector<std::string>;

// Discovery tools.
Result<> cmdScan(const Args& args);
Result<> cmdIfaces(const Args& args);
Result<> cmdSend(const std::string& word, const Args& args);  // identify: word HIGHLIGHT

// The manager in the foreground, and the no-argument portable start (returns the exit status).
Result<> cmdServe(const Args& args);
int portableStart();

// The system service: install, uninstall, status, run-service (verb), the service …
// verbs, the tray and launch (what the desktop launcher runs).
Result<> cmdService(const std::string& verb, const Args& args);
Result<> cmdServiceVerb(const Args& args);
// cmdTray runs the tray's own program (trayProgram) in its place, with this executable's
// path, whose commands the tray's menu runs.
Result<> cmdTray(const Args& args);
Result<> cmdLaunch(const Args& args);
// The tray itself (tray.cpp, the corvane-tray program): the icon until it is quit. exe is
// the corvane executable. Prints kTrayAlreadyRunning and returns when this user's tray
// already runs.
Result<> runTray(const std::string& exe);

// The operator password of a data directory; runPasswd reads from in (one line, or twice
// from the terminal with echo off when terminal is true).
Result<> cmdPasswd(const Args& args);
Result<> runPasswd(const Args& args, std::istream& in, bool terminal, std::ostream& out);

// Fleet history tools over the database.
Result<> cmdWatch(const Args& args);
Result<> cmdDevices(const Args& args);
Result<> cmdEvents(const Args& args);
// devices and events writing to a given stream (the commands use standard output).
Result<> runDevices(const Args& args, std::ostream& out);
Result<> runEvents(const Args& args, std::ostream& out);

}  // namespace corvane::cli
