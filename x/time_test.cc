/*
 * Checks the calendar arithmetic from whole instants down to its single steps: Unix seconds in UTC
 * and in a zone with transitions, then years and ordinals, leap years, times of day and floor
 * division. Expected dates and times are written out as plain values instead of being computed by
 * the code under test. Rows cluster at the edges, such as the epoch, leap days, the first and last
 * year, and the ends of the 64-bit range. Failures are compared by message through `failure_of`.
 */
#include "x/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "x/failure.h"

namespace {

using namespace x::time;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives the message of the x::Failure that `call` raises, or "no failure" if it returns, so one
// comparison checks both that it failed and why. An exception of another type is not caught here
// and fails the test.
template <typename Call>
std::string failure_of(Call call) {
  try {
    call();
  } catch (const x::Failure& failure) {
    return failure.what();
  }
  return "no failure";
}

struct UnixCase {
  const char* what;
  std::int64_t seconds;
  PlainDate date;
  PlainTime time;
};

// Rows come in neighbouring pairs where a rule could slip: days -25509 and -25508 show that 1900
// has no February 29. Day 11016 is 10957 days to 2000-01-01 plus 59, which is February 29, and the
// 3723 added to the last day of 2024 is 1 h 2 min 3 s.
TEST(CalendarTime, UnixSecondsInUtc) {
  constexpr std::int64_t day = 86400;
  const UnixCase cases[] = {
      {"epoch", 0, {1970, 1, 1}, {0, 0, 0, 0}},
      {"one second before the epoch rounds down", -1, {1969, 12, 31}, {23, 59, 59, 0}},
      {"one day before the epoch", -day, {1969, 12, 31}, {0, 0, 0, 0}},
      {"2000 is a leap year", 11016 * day, {2000, 2, 29}, {0, 0, 0, 0}},
      {"1900-02-28 is followed by 1900-03-01", -25508 * day, {1900, 3, 1}, {0, 0, 0, 0}},
      {"1900-02-28", -25509 * day, {1900, 2, 28}, {0, 0, 0, 0}},
      {"end of a leap year", 1'704'067'199, {2023, 12, 31}, {23, 59, 59, 0}},
      {"last day of 2024, ordinal 366", 1'735'603'200 + 3723, {2024, 12, 31}, {1, 2, 3, 0}},
      {"32-bit rollover", 2'147'483'648, {2038, 1, 19}, {3, 14, 8, 0}},
      {"year 0 (leap)", -62'162'121'600, {0, 2, 29}, {0, 0, 0, 0}},
      {"year -1 ends", -62'167'219'201, {-1, 12, 31}, {23, 59, 59, 0}},
      {"first instant of year -9999", -377'705'116'800, {-9999, 1, 1}, {0, 0, 0, 0}},
      {"last instant of year 9999", 253'402'300'799, {9999, 12, 31}, {23, 59, 59, 0}},
  };
  for (const UnixCase& c : cases) {
    // Leaves out the zone, so the null default must be replaced by UTC; the offset and name checks
    // below confirm it.
    const ZonedDateTime zoned = unix(c.seconds);
    EXPECT_EQ(zoned.date_time.date, c.date) << c.what;
    EXPECT_EQ(zoned.date_time.time, c.time) << c.what;
    EXPECT_EQ(zoned.offset, utc_offset()) << c.what;
    EXPECT_EQ(zoned.zone->name, "UTC");
  }
  const ZonedDateTime rollover = unix(2'147'483'648);
  EXPECT_EQ(rollover.year(), 2038);
  EXPECT_EQ(rollover.month(), 1);
  EXPECT_EQ(rollover.day(), 19);
  EXPECT_EQ(rollover.hour(), 3);
  EXPECT_EQ(rollover.minute(), 14);
  EXPECT_EQ(rollover.second(), 8);
}

TEST(CalendarTime, OutOfRangeInstantsFail) {
  // The first two values lie one second outside the years -9999 to 9999. With UTC's offset of 0
  // the addition does not overflow even for kMin and kMax, so these are refused by the year check.
  for (std::int64_t seconds :
       {std::int64_t{-377'705'116'801}, std::int64_t{253'402'300'800}, kMin, kMax}) {
    EXPECT_EQ(failure_of([&] { unix(seconds); }), "Invalid date") << seconds;
  }
  // Nanoseconds are checked before the date is worked out, hence the different message.
  EXPECT_EQ(failure_of([] { unix(0, 1'000'000'000); }), "Invalid date time");
  EXPECT_EQ(failure_of([] { unix(0, -1); }), "Invalid date time");
  EXPECT_EQ(unix(0, 999'999'999).date_time.time.nanosecond, 999'999'999);
}

TEST(CalendarTime, ZonesWithTransitions) {
  // Starts on offset 0 (A), moves to offset 1 (B) at second 1000 and returns to A at 2000. The
  // transitions must stay in ascending order for the lookup.
  auto zone = std::make_shared<const Zone>(Zone{
      "Test/Shifted",
      {{"+01:00", "A", 3600}, {"-02:00", "B", -7200}},
      {{1000, 1}, {2000, 0}},
  });
  // The pairs 999/1000 and 1999/2000 pin down that a transition takes effect in its own second.
  EXPECT_EQ(zone->lookup_offset(999).abbreviation, "A");
  EXPECT_EQ(zone->lookup_offset(1000).abbreviation, "B");
  EXPECT_EQ(zone->lookup_offset(1999).abbreviation, "B");
  EXPECT_EQ(zone->lookup_offset(2000).abbreviation, "A");
  EXPECT_EQ(Zone{}.lookup_offset(0), utc_offset());

  // 1500 - 7200 = -5700, which is day -1 and second 80700, so 22:25:00 on the day before the
  // epoch.
  const ZonedDateTime shifted = unix(1500, 0, zone);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(shifted.date_time.date, (PlainDate{1969, 12, 31}));
  EXPECT_EQ(shifted.date_time.time, (PlainTime{22, 25, 0, 0}));
  EXPECT_EQ(shifted.offset.seconds, -7200);
  // Second 0 comes before the first transition, so offset 0 applies and its 3600 seconds make it
  // 01:00.
  EXPECT_EQ(unix(0, 0, zone).hour(), 1);
}

// Year 0 is a leap year and takes days 0 to 365, so day 365 is still its ordinal 366, while day -1
// is the end of year -1.
TEST(CalendarTime, YearAndOrdinal) {
  EXPECT_EQ(fixed_days_to_year_ord(0), (std::pair<std::int64_t, std::int32_t>{0, 1}));
  EXPECT_EQ(fixed_days_to_year_ord(-1), (std::pair<std::int64_t, std::int32_t>{-1, 365}));
  EXPECT_EQ(fixed_days_to_year_ord(365), (std::pair<std::int64_t, std::int32_t>{0, 366}));
  EXPECT_EQ(fixed_days_to_year_ord(719528), (std::pair<std::int64_t, std::int32_t>{1970, 1}));
  EXPECT_EQ(fixed_days_to_year_ord(-146097), (std::pair<std::int64_t, std::int32_t>{-400, 1}));
  // The last day of a cycle is the one stretch where the first guess is year 400: 146096 / 365
  // gives 400 with remainder 96, below the 97 leap days, so the result steps back to 399.
  EXPECT_EQ(cycle_to_year_ord(146096), (std::pair<std::int32_t, std::int32_t>{399, 365}));
  EXPECT_EQ(failure_of([] { cycle_to_year_ord(146097); }), "Invalid date");
  EXPECT_EQ(failure_of([] { cycle_to_year_ord(-1); }), "Invalid date");
  // Far-off day numbers give far-off years rather than wrapping.
  EXPECT_LT(fixed_days_to_year_ord(kMin).first, -20'000'000'000'000'000);
  // The bounds are loose on purpose of sign and size alone: 2^63 days are about 2.5e16 years, and
  // a wrapped result would miss them.
  EXPECT_GT(fixed_days_to_year_ord(kMax).first, 20'000'000'000'000'000);

  EXPECT_EQ(PlainDate::from_year_ord(2024, 366), (PlainDate{2024, 12, 31}));
  EXPECT_EQ(PlainDate::from_year_ord(2023, 60), (PlainDate{2023, 3, 1}));
  // Ordinal 60 is February 29 in a leap year (31 + 29) but March 1 in 2023, as the row above
  // shows.
  EXPECT_EQ(PlainDate::from_year_ord(-4, 60), (PlainDate{-4, 2, 29}));
  EXPECT_EQ(failure_of([] { PlainDate::from_year_ord(2023, 366); }), "Invalid date");
  EXPECT_EQ(failure_of([] { PlainDate::from_year_ord(2023, 0); }), "Invalid date");
  EXPECT_EQ(failure_of([] { PlainDate::from_year_ord(10000, 1); }), "Invalid date");
  EXPECT_EQ(failure_of([] { PlainDate::from_year_ord(-10000, 1); }), "Invalid date");
  // A year that does not fit 32 bits is refused, not truncated into range.
  EXPECT_EQ(failure_of([] { PlainDate::from_year_ord((1LL << 32) + 2000, 1); }), "Invalid date");
  EXPECT_EQ(PlainDate::from_unix_day(-1), (PlainDate{1969, 12, 31}));
  // Refused before the shift to year 0 is added, since that sum would overflow.
  EXPECT_EQ(failure_of([] { PlainDate::from_unix_day(kMax); }), "Invalid date");
}

TEST(CalendarTime, LeapYearsAndMonths) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  // The century rule must hold on both sides of year 0: -100 is common, as 1900 is, and -400 is
  // leap, as 2000 is.
  for (const Case& c :
       {Case{2000, true}, Case{1900, false}, Case{2024, true}, Case{2023, false}, Case{0, true},
        Case{-4, true}, Case{-100, false}, Case{-400, true}, Case{-1, false}}) {
    EXPECT_EQ(check_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(calc_days_in_year(c.year), c.leap ? 366 : 365) << c.year;
    EXPECT_EQ(calc_days_in_month(c.year, 2), c.leap ? 29 : 28) << c.year;
  }
  const std::int32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 1; month <= 12; ++month) {
    EXPECT_EQ(calc_days_in_month(2023, month), lengths[month - 1]) << month;
  }
  // Months outside 1 to 12 do not fail; they fall into the same default as the 30-day months.
  EXPECT_EQ(calc_days_in_month(2023, 0), 30);
  EXPECT_EQ(calc_days_in_month(2023, 13), 30);
  EXPECT_TRUE(validate_ordinal(2024, 366));
  EXPECT_FALSE(validate_ordinal(2023, 366));
}

// Each field is pushed one step past its limit. Second 60 is refused, so a leap second has no form
// here.
TEST(CalendarTime, TimesOfDay) {
  EXPECT_EQ(PlainTime::of(24, 0, 0, 0), (PlainTime{24, 0, 0, 0}));
  EXPECT_EQ(failure_of([] { PlainTime::of(24, 0, 0, 1); }), "Invalid time");
  EXPECT_EQ(failure_of([] { PlainTime::of(23, 60, 0, 0); }), "Invalid time");
  EXPECT_EQ(failure_of([] { PlainTime::of(-1, 0, 0, 0); }), "Invalid time");
  EXPECT_EQ(failure_of([] { PlainTime::of(0, 0, 60, 0); }), "Invalid time");
  EXPECT_EQ(failure_of([] { PlainTime::of(0, 0, 0, 1'000'000'000); }), "Invalid time");
  // 86'400'000'000'000 is exactly 24 hours and passes; one nanosecond more fails. In the next row,
  // 3723 seconds and 4 nanoseconds split into 1, 2, 3, 4.
  EXPECT_EQ(PlainTime::from_nanosecond_of_day(86'400'000'000'000), (PlainTime{24, 0, 0, 0}));
  EXPECT_EQ(PlainTime::from_nanosecond_of_day(3'723'000'000'004), (PlainTime{1, 2, 3, 4}));
  EXPECT_EQ(failure_of([] { PlainTime::from_nanosecond_of_day(86'400'000'000'001); }),
            "Invalid time");
  EXPECT_EQ(failure_of([] { PlainTime::from_nanosecond_of_day(-1); }), "Invalid time");
}

TEST(CalendarTime, FloorDivisionIsExact) {
  struct Case {
    std::int64_t a;
    std::int64_t b;
    std::int64_t quotient;
    std::int64_t remainder;
  };
  // Rows satisfy a = b * quotient + remainder, with the remainder zero or of b's sign: 7 = -2 * -4
  // - 1. The saturated last row is the exception, as its true quotient does not fit.
  // 9'007'199'254'740'993 is 2^53 + 1, the first whole number a double cannot hold.
  const Case cases[] = {
      {-7, 2, -4, 1},
      {7, 2, 3, 1},
      {7, -2, -4, -1},
      {-7, -2, 3, -1},
      {-6, 2, -3, 0},
      {0, 5, 0, 0},
      // Values that double precision cannot hold: its quotient would be off by one or more.
      {kMax, 1, kMax, 0},
      {kMax - 1, 2, (kMax - 1) / 2, 0},
      {kMax, 3, kMax / 3, kMax % 3},
      {-(1LL << 62) - 1, 1LL << 62, -2, (1LL << 62) - 1},
      {9'007'199'254'740'993, 1, 9'007'199'254'740'993, 0},
      {kMin, 1, kMin, 0},
      {kMin, 2, kMin / 2, 0},
      {kMin, kMax, -2, kMax - 1},
      {kMax, kMin, -1, -1},
      {kMin + 1, -1, kMax, 0},
      // The one quotient beyond 64 bits saturates; its remainder is exactly 0.
      {kMin, -1, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floor_div_int64(c.a, c.b), c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ(floor_mod_int64(c.a, c.b), c.remainder) << c.a << " % " << c.b;
  }
  EXPECT_EQ(failure_of([] { floor_div_int64(1, 0); }), "division by zero");
  EXPECT_EQ(failure_of([] { floor_mod_int64(kMin, 0); }), "division by zero");
}

TEST(CalendarTime, FloorOfDoubles) {
  // The name is qualified because <cmath> may also declare a global floor(double), which would
  // make a bare call ambiguous next to the using directive.
  EXPECT_EQ(x::time::floor(-1.5), -2.0);
  EXPECT_EQ(x::time::floor(2.0), 2.0);
  EXPECT_EQ(x::time::floor(-0.0), -0.0);
  // NaN is unequal even to itself, so it needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(x::time::floor(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(x::time::floor(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
}

}  // namespace
