// Tick units of the time classes (one tick is 10 ns) and day numbers worked out by hand, shared
// by the time tests so that their expected values all rest on the same hand-checked constants.
#pragma once

namespace kedtest {

constexpr long long kDay = 8640000000000LL;
constexpr long long kHour = 360000000000LL;
constexpr long long kMinute = 6000000000LL;
constexpr long long kSecond = 100000000LL;
constexpr long long kMs = 100000LL;
constexpr long long kUs = 100LL;

// 1 January 1970 00:00: day number 719528 times kDay.
constexpr long long k1970Ticks = 6216721920000000000LL;

// Day numbers worked out by hand: 365 y + leap years before y + days of the earlier months.
constexpr long long kDays2013Jan01 = 735234;
constexpr long long kDays2013Jun28 = 735412;

// The UTC tick count of a day number and a time of day (nanoseconds below 10 are dropped).
constexpr long long UtcTicks(const long long nDayNumber, const long long nHour, const long long nMinute = 0,
                             const long long nSecond = 0, const long long nMs = 0, const long long nUs = 0,
                             const long long nNs = 0) {
    return nDayNumber * kDay + nHour * kHour + nMinute * kMinute + nSecond * kSecond + nMs * kMs + nUs * kUs + nNs / 10;
}

}  // namespace kedtest
