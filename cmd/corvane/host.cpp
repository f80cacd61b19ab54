/*
 * Handles the process's dealings with its host: loading settings, finding an instance that already
 * answers, choosing a data folder, opening a browser and waiting for a stop signal. alreadyRunning
 * goes through a small HTTP client and treats every failure as no instance found. portableDir
 * relies on writable, which tests a folder by creating a file in it. The two signal functions work
 * on the same pair of signals and depend on being called in order, blocking first.
 */
#include "host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "common/json.hpp"

extern char** environ;

namespace corvane::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<Env> env(const std::string& data, const std::string& addr) {
  auto dir = config::DataDir(data);
  if (!dir) return fail(dir.error());
  auto s = config::Load(*dir);
  if (!s) return fail(s.error());
  if (!addr.empty()) s->Addr = addr;
  // Info also stands for any level text not matched below, so an unknown value is not an error.
  LogLevel level = LogLevel::Info;
  if (s->LogLevel == "debug")
    level = LogLevel::Debug;
  else if (s->LogLevel == "warn")
    level = LogLevel::Warn;
  else if (s->LogLevel == "error")
    level = LogLevel::Error;
  return Env{*dir, *s, Logger(level)};
}

namespace {

// One HTTP/1.0 GET to 127.0.0.1:port within the deadline; the body, or nothing.
std::optional<std::string> httpGet(uint16_t port, const std::string& path,
                                   std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connecting and reading wait only in poll, where the deadline applies.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll takes a negative timeout as no limit and would wait forever
    // once the deadline had passed.
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Declared before the first goto, since C++ forbids jumping past an initialised variable into
  // its scope. Every failure leaves body empty, even after part of a reply has arrived.
  std::optional<std::string> body;
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    goto done;
  {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) != 1) goto done;
    // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) goto done;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      goto done;
    char buf[4096];
    for (;;) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, left()) != 1) goto done;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) goto done;
      // The peer closing the connection marks the end of the reply, so no length header is parsed.
      if (n == 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() > (1 << 20)) goto done;
    }
    auto sep = got.find("\r\n\r\n");
    if (sep != std::string::npos) body = got.substr(sep + 4);
  }
done:
  ::close(fd);
  return body;
}

}  // namespace

std::optional<std::string> alreadyRunning(const std::string& addr) {
  // The last colon is taken, so ":8080" and "[::1]:8080" both give 8080. Text that is not a number
  // becomes 0 and is rejected below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  int port = std::atoi(addr.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  auto body =
      httpGet(static_cast<uint16_t>(port), "/api/system", std::chrono::steady_clock::now() + 700ms);
  if (!body) return std::nullopt;
  auto j = decodeJSON(*body);
  if (!j || !j->is_object() || !j->contains("version") || !(*j)["version"].is_string() ||
      (*j)["version"].get<std::string>().empty())
    return std::nullopt;
  return "http://localhost:" + std::to_string(port);
}

bool writable(const std::string& dir) {
  std::random_device rd;
  std::string name = (fs::path(dir) / (".corvane-write-test-" + std::to_string(rd()))).string();
  // O_EXCL makes the open fail if the name exists, so the test never touches a file it did not
  // create.
  int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

std::string portableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "data";
  fs::path candidate = exe.parent_path() / "data";
  // The executable's folder is tested rather than candidate, which may not exist yet.
  if (writable(exe.parent_path().string())) return candidate.string();
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0')
    config = x;
  else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    config = fs::path(h) / ".config";
  // With neither variable set there is nowhere else to go, so the folder beside the executable is
  // returned even though the write test failed.
  if (config.empty()) return candidate.string();
  return (config / "Solvanta" / "Corvane").string();
}

void openBrowser(const std::string& url) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&fa);
}

void waitForEnter() {
  std::cerr << "\nPress Enter to close. " << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Changes only the calling thread's mask; threads created later inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // A blocked signal that arrived earlier stays pending and is taken here at once, so Ctrl-C
  // during startup is not lost.
  sigwait(&set, &sig);
}

}  // namespace corvane::cli
