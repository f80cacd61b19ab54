/*
 * Formats log records as key=value text and writes each with one locked stream operation.
 * Logger::log drops records below the threshold, builds the whole line in memory, and takes the
 * sink's mutex just for the write. ThrottledLog sits on top with its own mutex and counter, and
 * passes at most one error per period to its Logger.
 */
#include "common/log.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

#include "common/strings.hpp"
#include "common/timefmt.hpp"

namespace corvane {

// Held by shared_ptr in each Logger copy. The mutex guards writes to the stream; the level is
// atomic so that the threshold test needs no lock.
struct Logger::Sink {
  Sink(std::ostream* o, int l) : out(o), level(l) {}
  std::ostream* out;
  std::mutex mu;
  std::atomic<int> level;
};

Logger::Logger(LogLevel threshold) : Logger(std::cerr, threshold) {}

Logger::Logger(std::ostream& out, LogLevel threshold)
    : sink_(std::make_shared<Sink>(&out, static_cast<int>(threshold))) {}

void Logger::setLevel(LogLevel l) {
  sink_->level.store(static_cast<int>(l));
}
LogLevel Logger::level() const {
  return static_cast<LogLevel>(sink_->level.load());
}

// Blank or empty text counts as Info, so an unset level is valid; an unknown word gives nullopt
// and leaves the decision to the caller.
std::optional<LogLevel> parseLogLevel(std::string_view s) {
  std::string l = toLower(trim(s));
  if (l == "debug") return LogLevel::Debug;
  if (l == "info" || l.empty()) return LogLevel::Info;
  if (l == "warn" || l == "warning") return LogLevel::Warn;
  if (l == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string_view logLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string quoteLogValue(std::string_view v) {
  bool needs = v.empty();
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and pass
  // the c <= ' ' test, quoting all non-ASCII text.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(v);
  return quoteGo(v);
}

void Logger::log(LogLevel l, std::string_view msg, Attrs attrs) const {
  if (!enabled(l)) return;
  std::string line = "time=" + formatLocalMillis(std::chrono::system_clock::now());
  line += " level=";
  line += logLevelName(l);
  line += " msg=";
  line += quoteLogValue(msg);
  // Keys are written as they are, without quoting, so callers must pass keys free of blanks and
  // '='.
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += quoteLogValue(a.value);
  }
  line += '\n';
  std::lock_guard lock(sink_->mu);
  *sink_->out << line << std::flush;
}

void ThrottledLog::error(std::string_view msg, std::string_view what, const Error& err) {
  uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++count_;
    auto now = std::chrono::steady_clock::now();
    // last_ moves only when a line is let through, so steady failures still produce a line each
    // period. With one minute, failures at 0, 10, 20 and 65 seconds log count=1 at 0 and count=3
    // at 65.
    if (last_ && now - *last_ < every_) return;
    last_ = now;
    count = count_;
    count_ = 0;
  }
  // Runs after mu_ is released, so a slow stream does not block threads that only need to count.
  log_.error(msg, {{"what", what}, {"err", err}, {"count", count}});
}

}  // namespace corvane
