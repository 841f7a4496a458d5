// Timestamps of the console log, and the local zone offset behind them. Every record carries
// one, so the calendar comes from <chrono> and the digits go into a stack buffer: no localtime,
// no locale, no stream.

#include <charconv>
#include <cstdint>

#include "shell/console/console_log.hpp"

namespace console {
namespace {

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
    // Outside four digits (out of a nanosecond clock's reach, which spans 1677 to 2262) the
    // year is written in full, sign included, rather than silently cut.
    return std::to_chars(out, out + 24, year).ptr;
}

// Longest form: a signed year, "-MM-DDTHH:MM:SS.mmm" and "+HH:MM:SS".
constexpr std::size_t max_timestamp_size = 20 + 19 + 9;

std::size_t write_timestamp(char* const begin, TimePoint when, long utc_offset_seconds) {
    using namespace std::chrono;
    // floor, not duration_cast: before 1970 a cast would round toward the epoch, i.e. upward.
    const sys_time<milliseconds> local = floor<milliseconds>(when) + seconds{utc_offset_seconds};
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};
    const std::int64_t milliseconds_part = time.subseconds().count();

    char* out = year_digits(begin, int{date.year()});
    *out++ = '-';
    out = two_digits(out, unsigned{date.month()});
    *out++ = '-';
    out = two_digits(out, unsigned{date.day()});
    *out++ = 'T';
    out = two_digits(out, time.hours().count());
    *out++ = ':';
    out = two_digits(out, time.minutes().count());
    *out++ = ':';
    out = two_digits(out, time.seconds().count());
    *out++ = '.';
    *out++ = static_cast<char>('0' + milliseconds_part / 100);
    out = two_digits(out, milliseconds_part % 100);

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

void append_record_opening(RecordText& out, TimePoint when, long utc_offset_seconds) {
    // A request's records, and those of the requests around it, mostly share their millisecond:
    // the opening is worked out once per thread, and goes into the record in one copy.
    struct Memo {
        bool valid = false;
        std::chrono::milliseconds::rep millisecond = 0;
        long offset = 0;
        std::size_t size = 0;
        char text[2 + max_timestamp_size + 2];
    };
    thread_local Memo memo;
    const auto millisecond =
        std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
    if (!memo.valid || memo.millisecond != millisecond || memo.offset != utc_offset_seconds) {
        char* text = memo.text;
        *text++ = '\n';
        *text++ = '[';
        text += write_timestamp(text, when, utc_offset_seconds);
        *text++ = ']';
        *text++ = ' ';
        memo.size = static_cast<std::size_t>(text - memo.text);
        memo.millisecond = millisecond;
        memo.offset = utc_offset_seconds;
        memo.valid = true;
    }
    out.append(std::string_view(memo.text, memo.size));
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

}  // namespace console
