// The structured logger every command shares.
//
// One record per line on standard error (or any stream given):
//   time=2026-12-16T08:30:01.123+00:00 level=INFO msg="listening" addr=:8420
// Values holding blanks, quotes or '=' are written in double quotes with escapes.
// A Logger is a cheap handle: copies share the sink, its mutex and its threshold, so one
// line is never interleaved with another and SetLevel takes effect for every copy.
// Safe to use from any thread.
//
// Under systemd, standard error goes to the journal, which reads a leading "<N>" as the
// line's syslog priority: a logger on standard error then starts each record with it
// (DEBUG 7, INFO 6, WARN 4, ERROR 3), so `journalctl -p warning` shows warnings and
// errors alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Parses "debug", "info", "warn"/"warning", "error" (any letter case).
[[nodiscard]] std::optional<LogLevel> parseLogLevel(std::string_view s);
[[nodiscard]] std::string_view logLevelName(LogLevel l);

// One key=value attribute; the value is rendered to text when the attribute is made.
struct Attr {
  std::string_view key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
  requires std::is_arithmetic_v<T> Attr(std::string_view k, T v)
      : key(k), value(fmt::format("{}", v)) {}
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  // Writes to standard error at the given threshold.
  explicit Logger(LogLevel threshold = LogLevel::Info);
  // Writes to the given stream, which must outlive every copy of the logger; journal:
  // each line starts with its priority prefix.
  Logger(std::ostream& out, LogLevel threshold, bool journal = false);

  void setLevel(LogLevel l);
  [[nodiscard]] LogLevel level() const;
  [[nodiscard]] bool enabled(LogLevel l) const { return l >= level(); }

  void log(LogLevel l, std::string_view msg, Attrs attrs = {}) const;
  void debug(std::string_view msg, Attrs attrs = {}) const { log(LogLevel::Debug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) const { log(LogLevel::Info, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { log(LogLevel::Warn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { log(LogLevel::Error, msg, attrs); }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// A failure that can repeat on every discovery reply (a database that cannot be written)
// is logged at most once per period, with `count` saying how many happened since the last
// line; the first one is logged at once. Safe to use from any thread.
class ThrottledLog {
 public:
  explicit ThrottledLog(Logger log,
                        std::chrono::steady_clock::duration every = std::chrono::minutes(1))
      : log_(std::move(log)), every_(every) {}

  // Logs msg at error level with err and `what`, or only counts it.
  void error(std::string_view msg, std::string_view what, const Error& err);

 private:
  Logger log_;
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t count_ = 0;
};

// True when standard error is connected to the journal: systemd names the stream it gave
// the service in JOURNAL_STREAM ("device:inode"), and standard error is still that stream.
[[nodiscard]] bool stderrIsJournal();
// "<N>", the journal's priority prefix for a level.
[[nodiscard]] std::string_view journalPrefix(LogLevel l);

// Quotes a value for a key=value record when it is empty or holds a blank, a quote, '=' or
// a control character.
[[nodiscard]] std::string quoteLogValue(std::string_view v);

}  // namespace corvane
