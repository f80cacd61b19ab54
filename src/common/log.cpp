/*
 * Turns log calls into single key=value lines on a shared stream. A record is first checked
 * against the threshold, then built in a local string and written under the sink's mutex, so
 * formatting runs outside the lock. Copies of a logger point to one sink, which holds the stream,
 * the threshold and the mutex. The throttled variant sits on top and folds repeated errors into a
 * count.
 */
#include "common/log.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/strings.hpp"
#include "common/timefmt.hpp"

namespace corvane {

struct Logger::Sink {
  Sink(std::ostream* o, int l, bool j) : out(o), journal(j), level(l) {}
  std::ostream* out;
  const bool journal;
  std::mutex mu;
  // Atomic so that the threshold check in log() needs no lock.
  std::atomic<int> level;
};

Logger::Logger(LogLevel threshold) : Logger(std::cerr, threshold, stderrIsJournal()) {}

Logger::Logger(std::ostream& out, LogLevel threshold, bool journal)
    : sink_(std::make_shared<Sink>(&out, static_cast<int>(threshold), journal)) {}

bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &dev, &ino) != 2) return false;
  // A child whose standard error was redirected elsewhere inherits the variable too.
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  // Both numbers must match, since an inode number is unique only within its device.
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

std::string_view journalPrefix(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "<7>";
    case LogLevel::Info:
      return "<6>";
    case LogLevel::Warn:
      return "<4>";
    case LogLevel::Error:
      return "<3>";
  }
  return "<6>";
}

void Logger::setLevel(LogLevel l) {
  sink_->level.store(static_cast<int>(l));
}
LogLevel Logger::level() const {
  return static_cast<LogLevel>(sink_->level.load());
}

std::optional<LogLevel> parseLogLevel(std::string_view s) {
  std::string l = toLower(trim(s));
  if (l == "debug") return LogLevel::Debug;
  // Blank text counts as info; an unknown word gives nullopt and leaves the choice to the caller.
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
  // Unsigned, so UTF-8 bytes from 0x80 up stay unquoted; as negative chars they would pass the c
  // <= ' ' test.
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
  std::string line;
  if (sink_->journal) line = journalPrefix(l);
  line += "time=" + formatLocalMillis(std::chrono::system_clock::now());
  line += " level=";
  line += logLevelName(l);
  line += " msg=";
  line += quoteLogValue(msg);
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
    // With a one-minute period, errors at 0, 10, 20 and 70 seconds give a line at 0 with count 1
    // and one at 70 with count 3, the current error included.
    if (last_ && now - *last_ < every_) return;
    last_ = now;
    count = count_;
    count_ = 0;
  }
  // Logged after mu_ is released, so a slow stream does not hold up threads that only count.
  log_.error(msg, {{"what", what}, {"err", err}, {"count", count}});
}

}  // namespace corvane
