// Timestamps of the console log, and the local zone offset behind them. Every record carries
// one, so formatting is plain integer arithmetic into a stack buffer: no localtime, no
// locale, no stream.

#include <charconv>
#include <cstdint>

#include "shell/console_log.hpp"

namespace shell {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day counted from 1970-01-01, valid for negative counts too.
constexpr CivilDate civil_from_days(std::int64_t days) {
    days += 719468;  // count from 0000-03-01, so that leap days end each 400-year era
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned march_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * march_month + 2) / 5 + 1;
    const unsigned month = march_month < 10 ? march_month + 3 : march_month - 9;
    const std::int64_t year =
        static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

static_assert(civil_from_days(0).year == 1970 && civil_from_days(0).day == 1);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12);
static_assert(civil_from_days(19782).month == 2 && civil_from_days(19782).day == 29);  // 2024

constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

char* two_digits(char* out, std::int64_t value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

char* year_digits(char* out, std::int64_t year) {
    if (year >= 0 && year <= 9999) {
        out = two_digits(out, year / 100);
        return two_digits(out, year % 100);
    }
    // Beyond four digits (only reachable with a clock of coarse resolution) the year is written
    // in full, sign included, rather than silently cut.
    return std::to_chars(out, out + 24, year).ptr;
}

// Longest form: a signed 19-digit year, "-MM-DDTHH:MM:SS.mmm" and "+HH:MM:SS".
constexpr std::size_t max_timestamp_size = 20 + 19 + 9;

std::size_t write_timestamp(char* const begin, TimePoint when, long utc_offset_seconds) {
    using namespace std::chrono;
    constexpr std::int64_t ms_per_day = 86'400'000;
    // floor, not duration_cast: before 1970 a cast would round toward the epoch, i.e. upward.
    const std::int64_t local_ms = floor<milliseconds>(when.time_since_epoch()).count() +
                                  std::int64_t{utc_offset_seconds} * 1000;
    const std::int64_t days = floor_div(local_ms, ms_per_day);
    const std::int64_t ms_of_day = local_ms - days * ms_per_day;
    const CivilDate date = civil_from_days(days);

    char* out = year_digits(begin, date.year);
    *out++ = '-';
    out = two_digits(out, date.month);
    *out++ = '-';
    out = two_digits(out, date.day);
    *out++ = 'T';
    out = two_digits(out, ms_of_day / 3'600'000);
    *out++ = ':';
    out = two_digits(out, ms_of_day / 60'000 % 60);
    *out++ = ':';
    out = two_digits(out, ms_of_day / 1000 % 60);
    *out++ = '.';
    *out++ = static_cast<char>('0' + ms_of_day / 100 % 10);
    out = two_digits(out, ms_of_day % 100);

    *out++ = utc_offset_seconds < 0 ? '-' : '+';
    const std::int64_t offset = utc_offset_seconds < 0 ? -std::int64_t{utc_offset_seconds}
                                                       : std::int64_t{utc_offset_seconds};
    // Offsets never reach 100 hours; the modulo only keeps a corrupt one within two digits.
    out = two_digits(out, offset / 3600 % 100);
    *out++ = ':';
    out = two_digits(out, offset / 60 % 60);
    if (offset % 60 != 0) {
        *out++ = ':';
        out = two_digits(out, offset % 60);
    }
    return static_cast<std::size_t>(out - begin);
}

}  // namespace

void append_timestamp(std::string& out, TimePoint when, long utc_offset_seconds) {
    char buffer[max_timestamp_size];
    out.append(buffer, write_timestamp(buffer, when, utc_offset_seconds));
}

void append_timestamp(RecordText& out, TimePoint when, long utc_offset_seconds) {
    char* at = out.room(max_timestamp_size);
    out.commit(at + write_timestamp(at, when, utc_offset_seconds));
}

std::string format_timestamp(TimePoint when, long utc_offset_seconds) {
    std::string out;
    append_timestamp(out, when, utc_offset_seconds);
    return out;
}

TimePoint wall_clock() { return std::chrono::system_clock::now(); }

long local_zone_offset(std::time_t moment) {
    // localtime_r takes the zone lock and searches the transition table on every call, while a
    // busy server asks for the same second many times over. The offset is a function of the
    // exact second, so a per-thread memo keyed on it stays right across DST changes.
    struct Memo {
        bool valid = false;
        std::time_t moment = 0;
        long offset = 0;
    };
    thread_local Memo memo;
    if (memo.valid && memo.moment == moment) {
        return memo.offset;
    }
    std::tm local{};
    const long offset = localtime_r(&moment, &local) != nullptr ? local.tm_gmtoff : 0;
    memo = {true, moment, offset};
    return offset;
}

}  // namespace shell
