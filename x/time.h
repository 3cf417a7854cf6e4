#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The GNU dialects predefine `unix` as 1, which would rename x::time::unix below.
#ifdef unix
#undef unix
#endif

// Calendar dates and times of day in the proleptic Gregorian calendar, from Unix seconds.
// Failures are raised as x::Failure with the messages "Invalid date time", "Invalid date",
// "Invalid time" and "division by zero".
namespace x::time {

// Years -9999..9999, astronomical numbering (year 0 exists and is a leap year).
struct PlainDate {
  std::int32_t year = 1970;
  std::int32_t month = 1;
  std::int32_t day = 1;

  static PlainDate from_year_ord(std::int64_t year, std::int64_t ordinal);
  static PlainDate from_unix_day(std::int64_t days);

  friend bool operator==(const PlainDate&, const PlainDate&) = default;
};

// Hour 24 appears only as 24:00:00.000000000, the end of a day.
struct PlainTime {
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  std::int32_t nanosecond = 0;

  static PlainTime of(std::int64_t hour, std::int64_t minute, std::int64_t second,
                      std::int64_t nanosecond);
  static PlainTime from_nanosecond_of_day(std::int64_t nanoseconds);

  friend bool operator==(const PlainTime&, const PlainTime&) = default;
};

struct ZoneOffset {
  std::string identifier;
  std::string abbreviation;
  std::int32_t seconds = 0;  // east of UTC

  friend bool operator==(const ZoneOffset&, const ZoneOffset&) = default;
};

struct PlainDateTime {
  PlainDate date;
  PlainTime time;

  static PlainDateTime from_unix_second(std::int64_t seconds, std::int64_t nanoseconds,
                                        const ZoneOffset& offset);

  std::int32_t year() const { return date.year; }
  std::int32_t month() const { return date.month; }
  std::int32_t day() const { return date.day; }
  std::int32_t hour() const { return time.hour; }
  std::int32_t minute() const { return time.minute; }
  std::int32_t second() const { return time.second; }

  friend bool operator==(const PlainDateTime&, const PlainDateTime&) = default;
};

struct Transition {
  std::int64_t instant = 0;      // Unix seconds
  std::size_t offset_index = 0;  // into Zone::offsets
};

struct Zone {
  std::string name;
  std::vector<ZoneOffset> offsets;
  std::vector<Transition> transitions;  // ascending by instant

  // The offset in force at `seconds`: the one named by the last transition at or before it,
  // offset 0 before the first transition, UTC for a zone without offsets.
  const ZoneOffset& lookup_offset(std::int64_t seconds) const;
};

// The UTC offset ("Z", "UTC", 0 seconds) and the UTC zone, made once.
const ZoneOffset& utc_offset();
const std::shared_ptr<const Zone>& utc_zone();

struct ZonedDateTime {
  PlainDateTime date_time;
  std::shared_ptr<const Zone> zone;
  ZoneOffset offset;

  static ZonedDateTime from_unix_second(std::int64_t seconds, std::int64_t nanoseconds,
                                        std::shared_ptr<const Zone> zone);

  std::int32_t year() const { return date_time.year(); }
  std::int32_t month() const { return date_time.month(); }
  std::int32_t day() const { return date_time.day(); }
  std::int32_t hour() const { return date_time.hour(); }
  std::int32_t minute() const { return date_time.minute(); }
  std::int32_t second() const { return date_time.second(); }
};

// The wall-clock date and time at `seconds` in `zone` (UTC when null).
ZonedDateTime unix(std::int64_t seconds, std::int64_t nanoseconds = 0,
                   std::shared_ptr<const Zone> zone = nullptr);

// (year, day of the year from 1) of a fixed day number counted from 0000-01-01 (day 0).
std::pair<std::int64_t, std::int32_t> fixed_days_to_year_ord(std::int64_t fixed_day);
// (year within the cycle, day of the year) of a day 0..146096 of a 400-year cycle; any other
// day raises "Invalid date".
std::pair<std::int32_t, std::int32_t> cycle_to_year_ord(std::int64_t day_of_cycle);

bool check_leap_year(std::int64_t year);
std::int32_t calc_days_in_year(std::int64_t year);
// 30 for a month outside 1..12.
std::int32_t calc_days_in_month(std::int64_t year, std::int64_t month);
bool validate_ordinal(std::int64_t year, std::int64_t ordinal);
bool validate_time(std::int64_t hour, std::int64_t minute, std::int64_t second,
                   std::int64_t nanosecond);

// Division rounded towards minus infinity, exact for every pair of 64-bit values; the one
// quotient without a 64-bit form, INT64_MIN / -1, saturates to INT64_MAX.
std::int64_t floor_div_int64(std::int64_t a, std::int64_t b);
// The remainder that goes with floor_div_int64: zero or of the divisor's sign.
std::int64_t floor_mod_int64(std::int64_t a, std::int64_t b);
// The largest integral value not above `value`; a value that is not finite comes back as is.
double floor(double value);

}  // namespace x::time
