/*
 * Turns the text of an HTTP date into epoch seconds with a small scanner and integer calendar
 * arithmetic. The weekday word and the comma after it select the layout, whose function then reads
 * its fields in order from the same Scanner, passed by reference so that each step goes on where
 * the last one stopped. The numbers meet in one range check before they become days and seconds. A
 * mismatch at any step returns an empty optional up to the caller.
 */
#include "net/http_date.h"

#include <array>

#include "core/strings.h"

namespace orvod::net {
namespace {

// The order matters: month() returns the index plus one, so "nov" at index 10 is month 11.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// A cursor over the text; every read fails (returns nothing) without moving
// past what it could not use.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool spaces() {  // one or more
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }
  // Counts ahead with n and moves pos_ only on success. The callers ask for at most four digits,
  // so v cannot overflow; a longer run leaves its extra digits behind, where the next separator or
  // the final done() check fails on them.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return v;
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z'))) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (equalsIgnoreCase(w, n)) return true;
  }
  return false;
}

std::optional<int> month(std::string_view w) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoreCase(w, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

struct Clock {
  int hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
std::optional<Clock> timeOfDay(Scanner& in) {
  Clock c;
  auto h = in.digits(2, 2);
  if (!h || !in.take(':')) return std::nullopt;
  auto m = in.digits(2, 2);
  if (!m || !in.take(':')) return std::nullopt;
  auto s = in.digits(2, 2);
  if (!s) return std::nullopt;
  c.hour = *h;
  c.minute = *m;
  c.second = *s;
  return c;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLen[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of that year, from 0. For 6 November the month index is 8, (153 * 8 + 2) / 5 gives the 245
  // days from March to October, and 6 - 1 makes it 250.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, 719468 the days from 1 March of year 0 to
  // 1970-01-01. 1994-11-06 has era 4 and doe 144155: 584388 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> epochSeconds(int y, int m, int d, const Clock& c) {
  // The month is checked before daysIn, which uses it as an array index.
  if (y < 1900 || m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;  // 60: a leap second
  return daysFromCivil(y, m, d) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// After "<weekday>,": "06 Nov 1994 08:49:37 GMT" or "06-Nov-94 08:49:37 GMT".
std::optional<std::int64_t> afterComma(Scanner& in, bool longDay) {
  if (!in.spaces()) return std::nullopt;
  auto day = in.digits(2, 2);
  if (!day) return std::nullopt;
  const bool dashed = longDay;
  if (dashed ? !in.take('-') : !in.spaces()) return std::nullopt;
  auto mon = month(in.word());
  if (!mon) return std::nullopt;
  if (dashed ? !in.take('-') : !in.spaces()) return std::nullopt;
  auto year = dashed ? in.digits(2, 2) : in.digits(4, 4);
  if (!year || !in.spaces()) return std::nullopt;
  auto clock = timeOfDay(in);
  if (!clock || !in.spaces() || !equalsIgnoreCase(in.word(), "GMT")) return std::nullopt;
  int y = *year;
  // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
  if (dashed) y += y < 70 ? 2000 : 1900;
  return epochSeconds(y, *mon, *day, *clock);
}

// After "<weekday>": " Nov  6 08:49:37 1994".
std::optional<std::int64_t> asctime(Scanner& in) {
  if (!in.spaces()) return std::nullopt;
  auto mon = month(in.word());
  if (!mon || !in.spaces()) return std::nullopt;
  // A one-digit day is padded with a second space, which spaces() has already taken.
  auto day = in.digits(1, 2);
  if (!day || !in.spaces()) return std::nullopt;
  auto clock = timeOfDay(in);
  if (!clock || !in.spaces()) return std::nullopt;
  auto year = in.digits(4, 4);
  if (!year) return std::nullopt;
  return epochSeconds(*year, *mon, *day, *clock);
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  Scanner in(trimSpace(text));
  const std::string_view day = in.word();
  std::optional<std::int64_t> out;
  if (in.take(',')) {
    if (oneOf(day, kDays)) {
      out = afterComma(in, false);
    } else if (oneOf(day, kLongDays)) {
      out = afterComma(in, true);
    }
  } else if (oneOf(day, kDays)) {
    out = asctime(in);
  }
  // Rejects text after a complete date, such as a fifth year digit in the asctime form.
  if (!out || !in.done()) return std::nullopt;
  return out;
}

}  // namespace orvod::net
