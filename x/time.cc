/*
 * Turns Unix seconds and nanoseconds into a calendar date and time of day in a zone. `unix` leads
 * to `ZonedDateTime::from_unix_second`, which picks the zone's offset;
 * `PlainDateTime::from_unix_second` adds it and splits the sum into a day and a second of that
 * day. The day is recounted from year 0, reduced to a 400-year cycle and looked up as year and
 * ordinal, then walked down to month and day. Floor division keeps instants before 1970 on the
 * right day, and values out of range raise x::Failure instead of wrapping. The shared data is
 * constant: a table built at compile time and the UTC objects made on first use.
 */
#include "x/time.h"

#include <array>
#include <cmath>
#include <limits>

#include "x/failure.h"

namespace x::time {
namespace {

// 400 * 365 + 97 leap days = 146097.
constexpr std::int64_t kDaysPerCycle = 146097;  // days in 400 Gregorian years
constexpr std::int64_t kDaysPerCommonYear = 365;
constexpr std::int64_t kFixedDayOfUnixEpoch = 719528;  // 0000-01-01 to 1970-01-01
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerMinute = 60 * kNanosecondsPerSecond;
constexpr std::int64_t kNanosecondsPerHour = 60 * kNanosecondsPerMinute;
constexpr std::int64_t kNanosecondsPerDay = 24 * kNanosecondsPerHour;
constexpr std::int64_t kMinYear = -9999;
constexpr std::int64_t kMaxYear = 9999;

// Works for negative years too: the remainder may be negative, but only its being zero matters, so
// -4 is a leap year and -100 is not.
constexpr bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Entry y: the leap years among years 0 .. y-1 of a 400-year cycle starting at a multiple of
// 400.
constexpr std::array<std::int32_t, 401> make_year_deltas() {
  // 401 entries, since `cycle_to_year_ord` may first guess year 400 and look it up before stepping
  // back.
  std::array<std::int32_t, 401> deltas{};
  for (int year = 1; year <= 400; ++year)
    deltas[year] = deltas[year - 1] + is_leap(year - 1);
  return deltas;
}
constexpr std::array<std::int32_t, 401> kYearDeltas = make_year_deltas();
static_assert(kYearDeltas[1] == 1 && kYearDeltas[400] == 97);

[[noreturn]] void fail_date() {
  throw x::Failure("Invalid date");
}
[[noreturn]] void fail_time() {
  throw x::Failure("Invalid time");
}

}  // namespace

bool check_leap_year(std::int64_t year) {
  return is_leap(year);
}

std::int32_t calc_days_in_year(std::int64_t year) {
  return is_leap(year) ? 366 : 365;
}

std::int32_t calc_days_in_month(std::int64_t year, std::int64_t month) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 2:
      return is_leap(year) ? 29 : 28;
    default:
      return 30;
  }
}

bool validate_ordinal(std::int64_t year, std::int64_t ordinal) {
  return ordinal >= 1 && ordinal <= calc_days_in_year(year);
}

bool validate_time(std::int64_t hour, std::int64_t minute, std::int64_t second,
                   std::int64_t nanosecond) {
  // `from_nanosecond_of_day` relies on this case for a full day of nanoseconds, which it splits
  // into 24, 0, 0, 0.
  if (hour == 24) return minute == 0 && second == 0 && nanosecond == 0;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
         nanosecond >= 0 && nanosecond <= 999'999'999;
}

std::int64_t floor_div_int64(std::int64_t a, std::int64_t b) {
  if (b == 0) throw x::Failure("division by zero");
  // Handled apart because INT64_MIN / -1 overflows, which is undefined in C++.
  if (b == -1) {
    return a == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                         : -a;
  }
  const std::int64_t quotient = a / b;
  const bool inexact = a % b != 0;
  // C++ truncates towards zero, so an inexact quotient of operands with different signs is one too
  // high: -7 / 2 gives -3, corrected to -4. An inexact division has a divisor of at least 2 in
  // size, so subtracting 1 cannot overflow.
  return inexact && ((a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

std::int64_t floor_mod_int64(std::int64_t a, std::int64_t b) {
  if (b == 0) throw x::Failure("division by zero");
  // INT64_MIN % -1 is undefined as well, though the remainder by -1 is 0 for every value.
  if (b == -1) return 0;
  const std::int64_t remainder = a % b;
  // Moves the remainder to the divisor's sign: -7 % 2 is -1, plus 2 gives 1. The operands of the
  // sum have opposite signs, so it cannot overflow.
  return remainder != 0 && ((remainder < 0) != (b < 0)) ? remainder + b : remainder;
}

double floor(double value) {
  return std::isfinite(value) ? std::floor(value) : value;
}

// Guesses the year as if all had 365 days, then takes off the leap days before it. At most 97 have
// passed, fewer than a year, so the guess is at most one too high. Day 365 guesses year 1 with
// remainder 0, below the 1 leap day before it, and falls back to year 0, ordinal 366.
std::pair<std::int32_t, std::int32_t> cycle_to_year_ord(std::int64_t day_of_cycle) {
  if (day_of_cycle < 0 || day_of_cycle >= kDaysPerCycle) fail_date();
  auto year = static_cast<std::int32_t>(day_of_cycle / kDaysPerCommonYear);
  auto remainder = static_cast<std::int32_t>(day_of_cycle % kDaysPerCommonYear);
  if (remainder < kYearDeltas[year]) {
    // Must come before the next line, which needs the leap days before the corrected year.
    year -= 1;
    remainder += static_cast<std::int32_t>(kDaysPerCommonYear) - kYearDeltas[year];
  } else {
    remainder -= kYearDeltas[year];
  }
  return {year, remainder + 1};
}

// Day -1 falls in cycle -1 as day 146096, that is year 399, ordinal 365, so the year is -400 + 399
// = -1.
std::pair<std::int64_t, std::int32_t> fixed_days_to_year_ord(std::int64_t fixed_day) {
  const std::int64_t cycles = floor_div_int64(fixed_day, kDaysPerCycle);
  const std::int64_t day_of_cycle = floor_mod_int64(fixed_day, kDaysPerCycle);
  const auto [year_of_cycle, ordinal] = cycle_to_year_ord(day_of_cycle);
  // |cycles| <= 2^63 / 146097, so 400 * cycles stays inside 64 bits.
  return {400 * cycles + year_of_cycle, ordinal};
}

PlainDate PlainDate::from_year_ord(std::int64_t year, std::int64_t ordinal) {
  // Checked in 64 bits before any narrowing. A valid ordinal also ensures that the loop below
  // stops by December.
  if (year < kMinYear || year > kMaxYear || !validate_ordinal(year, ordinal)) fail_date();
  auto day = static_cast<std::int32_t>(ordinal);
  std::int32_t month = 1;
  while (day > calc_days_in_month(year, month)) {
    day -= calc_days_in_month(year, month);
    ++month;
  }
  return PlainDate{static_cast<std::int32_t>(year), month, day};
}

PlainDate PlainDate::from_unix_day(std::int64_t days) {
  // Far outside the year range the fixed day number would overflow; such a day is no date.
  if (days > std::numeric_limits<std::int64_t>::max() - kFixedDayOfUnixEpoch) fail_date();
  const auto [year, ordinal] = fixed_days_to_year_ord(days + kFixedDayOfUnixEpoch);
  return from_year_ord(year, ordinal);
}

PlainTime PlainTime::of(std::int64_t hour, std::int64_t minute, std::int64_t second,
                        std::int64_t nanosecond) {
  if (!validate_time(hour, minute, second, nanosecond)) fail_time();
  return PlainTime{static_cast<std::int32_t>(hour), static_cast<std::int32_t>(minute),
                   static_cast<std::int32_t>(second), static_cast<std::int32_t>(nanosecond)};
}

PlainTime PlainTime::from_nanosecond_of_day(std::int64_t nanoseconds) {
  // The upper bound is included: exactly one day of nanoseconds is 24:00:00.
  if (nanoseconds < 0 || nanoseconds > kNanosecondsPerDay) fail_time();
  return of(nanoseconds / kNanosecondsPerHour,
            nanoseconds % kNanosecondsPerHour / kNanosecondsPerMinute,
            nanoseconds % kNanosecondsPerMinute / kNanosecondsPerSecond,
            nanoseconds % kNanosecondsPerSecond);
}

PlainDateTime PlainDateTime::from_unix_second(std::int64_t seconds, std::int64_t nanoseconds,
                                              const ZoneOffset& offset) {
  // With this bound the nanosecond of the day stays below a full day, so a converted instant never
  // shows hour 24.
  if (nanoseconds < 0 || nanoseconds > 999'999'999) throw x::Failure("Invalid date time");
  std::int64_t local;
  // An instant at the edge of the 64-bit range lies far outside the year range.
  if (__builtin_add_overflow(seconds, std::int64_t{offset.seconds}, &local)) fail_date();
  // Second -1 becomes day -1 and second 86399, which is 23:59:59 on the day before the epoch.
  const std::int64_t days = floor_div_int64(local, kSecondsPerDay);
  const std::int64_t second_of_day = floor_mod_int64(local, kSecondsPerDay);
  const PlainDate date = PlainDate::from_unix_day(days);
  const PlainTime time =
      PlainTime::from_nanosecond_of_day(second_of_day * kNanosecondsPerSecond + nanoseconds);
  return PlainDateTime{date, time};
}

const ZoneOffset& utc_offset() {
  static const ZoneOffset offset{"Z", "UTC", 0};
  return offset;
}

const std::shared_ptr<const Zone>& utc_zone() {
  static const std::shared_ptr<const Zone> zone =
      std::make_shared<const Zone>(Zone{"UTC", {utc_offset()}, {}});
  return zone;
}

const ZoneOffset& Zone::lookup_offset(std::int64_t seconds) const {
  // A zone with one offset uses it at all times and does not look at its transitions.
  if (offsets.size() == 1) return offsets.front();
  if (offsets.empty()) return utc_offset();
  std::size_t index = 0;
  // The scan stops at the first later transition, so it depends on the ascending order; an
  // unsorted list could end it too early.
  for (const Transition& transition : transitions) {
    if (transition.instant > seconds) break;
    index = transition.offset_index;
  }
  // `at` throws std::out_of_range if a transition names an offset the zone does not have.
  return offsets.at(index);
}

ZonedDateTime ZonedDateTime::from_unix_second(std::int64_t seconds, std::int64_t nanoseconds,
                                              std::shared_ptr<const Zone> zone) {
  if (!zone) zone = utc_zone();
  const ZoneOffset& offset = zone->lookup_offset(seconds);
  PlainDateTime date_time = PlainDateTime::from_unix_second(seconds, nanoseconds, offset);
  // `offset` refers into the zone or to the UTC static; the copy gives the result an offset of its
  // own.
  ZoneOffset offset_copy = offset;
  return ZonedDateTime{date_time, std::move(zone), std::move(offset_copy)};
}

ZonedDateTime unix(std::int64_t seconds, std::int64_t nanoseconds,
                   std::shared_ptr<const Zone> zone) {
  return ZonedDateTime::from_unix_second(seconds, nanoseconds, std::move(zone));
}

}  // namespace x::time
