/*
 * Turns a time into HTTP's fixed 29-character GMT date and reuses the last text until the second
 * changes.
 */
#include "web/http_date.hpp"

#include <array>

namespace web {

std::string format_http_date(std::time_t when) {
    // Indexed by tm_wday, where 0 is Sunday; fixed English names keep the text independent of the
    // locale.
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[40];
    // Takes 0 to 99 and keeps the leading zero: 7 becomes "07".
    auto two = [](char* at, int value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    std::string out;
    out.reserve(29);
    out += days[static_cast<std::size_t>(utc.tm_wday)];
    out += ", ";
    two(text, utc.tm_mday);
    out.append(text, 2);
    out += ' ';
    out += months[static_cast<std::size_t>(utc.tm_mon)];
    out += ' ';
    out += std::to_string(utc.tm_year + 1900);
    out += ' ';
    two(text, utc.tm_hour);
    two(text + 2, utc.tm_min);
    two(text + 4, utc.tm_sec);
    out.append(text, 2).append(":").append(text + 2, 2).append(":").append(text + 4, 2);
    out += " GMT";
    return out;
}

std::string_view http_date_now() {
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        cached = format_http_date(now);
        cached_second = now;
    }
    // The view points into this thread's own string: it must be used or copied before a later call
    // here reformats it, and must not outlive the thread.
    return cached;
}

}  // namespace web
