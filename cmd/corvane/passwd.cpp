// corvane passwd: sets or removes the operator password of a data directory, the one a
// client from another machine signs in with. The manager notices the change at once.
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "api/access.hpp"
#include "commands.hpp"
#include "common/flags.hpp"
#include "svc/svc.hpp"

namespace corvane::cli {

namespace {

// One line from in, without its line ending; empty optional at the end of input.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal with echo off.
std::optional<std::string> ask(const char* prompt) {
  std::cerr << prompt << std::flush;
  termios old{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = readLine(std::cin);
  if (tty) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << "\n";
  return line;
}

}  // namespace

Result<> runPasswd(const Args& args, std::istream& in, bool terminal, std::ostream& out) {
  FlagSet fs("passwd");
  auto* data = fs.String("data", "", "data directory (default: the service's)");
  auto* remove = fs.Bool("remove", false, "remove the password: other machines read only");
  if (auto r = fs.parse(args); !r) return r;
  std::string dir = *data;
  if (dir.empty()) dir = svc::Service().DataDir();
  std::error_code ec;
  dir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (!std::filesystem::is_directory(dir, ec))
    return fail("no data directory at {}: pass -data DIR", dir);

  std::string password;
  if (!*remove) {
    if (terminal) {
      auto first = ask("New operator password: ");
      auto second = ask("Again: ");
      if (!first || !second) return fail("no password given");
      if (*first != *second) return fail("the passwords do not match: nothing changed");
      password = *first;
    } else {
      auto line = readLine(in);
      if (!line) return fail("no password on standard input");
      password = *line;
    }
    if (password.empty()) return fail("the password is empty: nothing changed");
  }
  std::string hashed = *remove ? std::string() : api::HashPassword(password);
  auto rec = api::UpdateOperator(dir, [&](api::OperatorRecord& r) -> Result<> {
    r.password = hashed;
    return {};
  });
  if (!rec) return fail(rec.error());
  if (*remove)
    out << "The operator password is removed: other machines can only look until one is set.\n";
  else
    out << "The operator password is set. Every signed-in session has ended.\n";
  return {};
}

Result<> cmdPasswd(const Args& args) {
  return runPasswd(args, std::cin, ::isatty(STDIN_FILENO) != 0, std::cout);
}

}  // namespace corvane::cli
