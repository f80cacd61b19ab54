// corvane-tray: the tray icon as a program of its own, which `corvane tray` runs in its
// place with the path of the corvane executable. Only this program links GTK, so the
// manager (corvane serve, the service) never maps GTK and the libraries it brings.
#include <csignal>
#include <iostream>

#include "commands.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe (a command the menu ran) is an error to handle, not a reason to
  // end the tray.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "usage: corvane tray\n";
    return 2;
  }
  try {
    if (auto r = corvane::cli::runTray(argv[1]); !r) {
      std::cerr << "error: " << r.error().message() << '\n';
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "error: internal: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
