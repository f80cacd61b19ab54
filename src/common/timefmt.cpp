/*
 * Converts between system-clock times, text and Unix seconds. The formatters split a time with
 * toLocal and, where an offset is shown, add it with zone; the parser goes the other way,
 * computing the day number itself through daysFromCivil and then subtracting the offset. The epoch
 * value stands for "never" and is handled before any arithmetic in the functions that give it a
 * special form.
 */
#include "common/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace corvane {
namespace {

// std::tm holds nothing finer than seconds, so the nanoseconds travel beside it.
struct Local {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

Local toLocal(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, corrected here to -1 and 999999999.
  if (frac < 0) frac += 1'000'000'000, --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  Local l;
  localtime_r(&tt, &l.tm);
  l.offset = l.tm.tm_gmtoff;
  l.nanos = frac;
  return l;
}

// Works on the absolute value so that the sign appears once: -12600 gives 3 hours and 30 minutes,
// "-03:30". With zForUTC false, UTC is written "+00:00", which keeps log timestamps in one shape.
std::string zone(long offset, bool zForUTC) {
  if (offset == 0 && zForUTC) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

// Days from 1970-01-01 in the Gregorian calendar. January and February count as months of the
// previous year, which puts the leap day at the end of the counted year; eras are blocks of 400
// years, or 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
// and 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string formatRFC3339(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  Local l = toLocal(t);
  std::string s =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                  l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  if (l.nanos != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 120000000 becomes
    // ".12" and 5000000 becomes ".005". The loop ends because nanos is not zero.
    std::string f = fmt::format("{:09}", l.nanos);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + zone(l.offset, true);
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"{}\": not RFC 3339", s); };
  // The shortest accepted form, "2026-12-16T08:30:00Z", has 20 characters. This check also makes
  // the fixed positions below valid, as num does no bounds check of its own.
  if (s.size() < 20) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped. Shorter fractions are scaled up
      // afterwards: ".5" gives 5, then eight multiplications by ten make 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Year 1 is the text form of "never" and must map to Time{}; computed normally it would give
  // -62135596800 seconds, which isZero does not recognise.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0) return Time{};
  // The offset is subtracted to reach UTC: 08:30 at +01:00 is 07:30 UTC.
  int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                 h * 3600 + m * 60 + sec - offset;
  return Time{std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos))};
}

std::string formatLocalMillis(Time t) {
  Local l = toLocal(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", l.tm.tm_year + 1900,
                     l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec,
                     l.nanos / 1'000'000, zone(l.offset, false));
}

std::string formatTableTime(Time t, bool withSeconds) {
  if (isZero(t)) return "-";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Local l = toLocal(t);
  std::string s = fmt::format("{:02} {} {:02}:{:02}", l.tm.tm_mday, kMonths[l.tm.tm_mon],
                              l.tm.tm_hour, l.tm.tm_min);
  if (withSeconds) s += fmt::format(":{:02}", l.tm.tm_sec);
  return s;
}

// Together with toUnix this keeps "never" stable: Time{} is stored as kZeroUnix, which is negative
// and so comes back as Time{}.
Time fromUnix(int64_t secs) {
  if (secs <= 0) return Time{};
  return Time{std::chrono::seconds(secs)};
}

int64_t toUnix(Time t) {
  if (isZero(t)) return kZeroUnix;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace corvane
