/*
 * Pins down how a console record looks and when it reaches a sink. A Console is built from a sink,
 * a clock and a zone, and the tests swap these for lambdas, so that a write ends as text that can
 * be compared to the byte. The first half covers the stamp, the byte literals and single records;
 * the second covers records grouped by a RecordBatch or by hold_deliveries and release_deliveries.
 * The installed console and stdout belong to the whole process, so the tests that replace them put
 * the earlier one back.
 */
#include "shell/console/console_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::string_literals;
using namespace std::string_view_literals;
using console::TimePoint;

// Table cases carry their own name, used for the test's name and in failure messages.
template <class Case>
std::string name_of(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// ---------------------------------------------------------------- timestamps

struct TimestampCase {
    // Becomes part of the test's name, so googletest needs it unique within the suite and made of
    // letters, digits and underscores.
    const char* name;
    TimePoint when;
    // Seconds east of UTC, negative to the west.
    long offset;
    const char* expected;
};

// googletest finds this by argument-dependent lookup; without it a failure would print the case as
// raw bytes.
void PrintTo(const TimestampCase& c, std::ostream* out) { *out << c.name; }

// The sign of the hours carries over to minutes and seconds: hm(5, 30) is 19800 and hm(-8, 0) is
// -28800. Zero hours count as positive, so an offset less than an hour west is written by negating
// the result, as in -(hm(0, 17, 30)), which is -1050.
constexpr long hm(long hours, long minutes, long seconds = 0) {
    return hours * 3600 + (hours < 0 ? -1 : 1) * (minutes * 60 + seconds);
}

// The fixed clock of ConsoleLogRecord returns this moment too, so the fixture's stamp text has to
// change along with it.
const TimePoint reference = sys_days{2026y / 12 / 15} + 9h + 41min + 7s + 123ms;

class TimestampFormat : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampFormat, MatchesIsoExtendedForm) {
    const TimestampCase& c = GetParam();
    EXPECT_EQ(console::format_timestamp(c.when, c.offset), c.expected);
}

// The seconds of an offset appear only when they are not zero. Moments before 1970 have to be
// floored, not cut toward zero: one nanosecond before the epoch is second -1 plus 999 ms, where
// cutting would give 1970-01-01T00:00:00.000.
INSTANTIATE_TEST_SUITE_P(
    Timestamp, TimestampFormat,
    testing::Values(
        TimestampCase{"East", reference, hm(5, 30), "2026-12-15T15:11:07.123+05:30"},
        TimestampCase{"West", reference, hm(-8, 0), "2026-12-15T01:41:07.123-08:00"},
        TimestampCase{"Utc", reference, 0, "2026-12-15T09:41:07.123+00:00"},
        TimestampCase{"OffsetWithSeconds", sys_days{1930y / 6 / 1} + 12h, hm(0, 19, 32),
                      "1930-06-01T12:19:32.000+00:19:32"},
        TimestampCase{"WestWithSeconds", sys_days{1880y / 1 / 1} + 12h, -(hm(0, 17, 30)),
                      "1880-01-01T11:42:30.000-00:17:30"},
        TimestampCase{"MillisecondsCutNotRounded",
                      sys_days{2026y / 12 / 15} + 9h + 41min + 7s + 999'900us, 0,
                      "2026-12-15T09:41:07.999+00:00"},
        TimestampCase{"WholeSecond", sys_days{2026y / 12 / 15} + 9h + 41min + 7s, 0,
                      "2026-12-15T09:41:07.000+00:00"},
        TimestampCase{"EastCrossesIntoNewYear", sys_days{2023y / 12 / 31} + 23h + 30min, hm(5, 30),
                      "2024-01-01T05:00:00.000+05:30"},
        TimestampCase{"WestCrossesBackToLeapDay", sys_days{2024y / 3 / 1} + 3h, hm(-8, 0),
                      "2024-02-29T19:00:00.000-08:00"},
        TimestampCase{"JustBeforeEpoch", TimePoint{} - 1ns, 0, "1969-12-31T23:59:59.999+00:00"},
        TimestampCase{"BeforeEpochWithFraction",
                      sys_days{1960y / 7 / 4} + 5h + 6min + 7s + 890'100us, hm(1, 0),
                      "1960-07-04T06:06:07.890+01:00"},
        TimestampCase{"BeforeEpochWholeSecond", sys_days{1969y / 12 / 31} + 23h + 59min + 59s, 0,
                      "1969-12-31T23:59:59.000+00:00"}),
    name_of<TimestampCase>);

// A signed 64-bit count of nanoseconds around 1970 reaches from 1677 to 2262, so these years stay
// inside it. The days include the leap rule's exceptions: 1700, 1800, 1900, 2100 and 2200 have no
// 29 February, while 2000 has one.
TEST(TimestampCalendar, AgreesWithChronoOnEveryDayFrom1700To2260) {
    for (sys_days day = sys_days{1700y / 1 / 1}; day < sys_days{2260y / 1 / 1}; day += days{1}) {
        const year_month_day date{day};
        char expected[48];
        std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT23:59:59.999+00:00",
                      int(date.year()), unsigned(date.month()), unsigned(date.day()));
        // The last nanosecond of the day fails on any rounding up, which would show as the next
        // date.
        const TimePoint last_moment = day + 24h - 1ns;
        // An assertion that stops at the first wrong day; otherwise one calendar mistake could
        // report some two hundred thousand failures.
        ASSERT_EQ(console::format_timestamp(last_moment, 0), expected);
    }
}

// The default zone seam against a real zone with DST, read from the system's tz database.
class TimestampLocalZone : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) {
            GTEST_SKIP() << "no tz database entry for Europe/Paris";
        }
        // The value is copied into a string because the setenv below may overwrite the storage
        // that getenv points into.
        if (const char* tz = std::getenv("TZ")) {
            saved_tz_ = tz;
        }
        setenv("TZ", "Europe/Paris", 1);
        // Makes the C library read TZ again; localtime_r is not required to do that by itself.
        tzset();
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::vector<std::string> records_;

private:
    std::optional<std::string> saved_tz_;
};

// Floors to the second, so a moment before 1970 falls in the second that began before it.
std::time_t seconds_of(TimePoint when) {
    return static_cast<std::time_t>(floor<seconds>(when.time_since_epoch()).count());
}

TEST_F(TimestampLocalZone, FollowsWinterAndSummerTime) {
    const TimePoint winter = sys_days{2024y / 1 / 15} + 12h + 250ms;
    const TimePoint summer = sys_days{2024y / 7 / 15} + 12h + 250ms;
    EXPECT_EQ(console::local_zone_offset(seconds_of(winter)), 3600);
    EXPECT_EQ(console::local_zone_offset(seconds_of(summer)), 7200);

    // The null zone selects the system's local zone. The clock answers winter until the first
    // record has arrived and summer after that, which works because each write reads the clock
    // before its record reaches the sink and delivers before it returns.
    const console::Console paris{
        console::whole_deliveries([this](std::string_view r) { records_.emplace_back(r); }),
        [&] { return records_.empty() ? winter : summer; }, nullptr};
    paris.write("w");
    paris.write("s");
    EXPECT_EQ(records_, (std::vector<std::string>{"\n[2024-01-15T13:00:00.250+01:00] w\n",
                                                  "\n[2024-07-15T14:00:00.250+02:00] s\n"}));
}

TEST_F(TimestampLocalZone, SwitchesOnTheExactSecondOfTheChange) {
    // Summer time starts on 2024-03-31 at 01:00 UTC; each second is asked twice to hit the memo.
    const std::time_t change = seconds_of(sys_days{2024y / 3 / 31} + 1h);
    // The last steps go back before the change and over it again, so an offset remembered for one
    // side must not be given out for the other.
    for (const std::time_t moment : {change - 1, change - 1, change, change, change - 1, change}) {
        EXPECT_EQ(console::local_zone_offset(moment), moment < change ? 3600 : 7200) << moment;
    }
}

// ---------------------------------------------------------------- byte literals

struct LiteralCase {
    const char* name;
    // A std::string and not a C string, since a case may hold zero bytes; such a literal needs the
    // s suffix to keep its full length.
    std::string bytes;
    const char* expected;
};

void PrintTo(const LiteralCase& c, std::ostream* out) { *out << c.name; }

class ByteLiteralTable : public testing::TestWithParam<LiteralCase> {};

TEST_P(ByteLiteralTable, Renders) {
    const LiteralCase& c = GetParam();
    EXPECT_EQ(console::byte_literal(c.bytes), c.expected);
    // The size counts the b and both quotes and has to match the rendering exactly: the empty
    // input gives 3.
    EXPECT_EQ(console::byte_literal_size(c.bytes), std::string_view(c.expected).size());
}

// Single quotes enclose the text unless it holds a single quote and no double quote. Tab, newline
// and carriage return have short escapes, while other control bytes, such as 0x0b and 0x0c, are
// written in hex. Boundaries holds the edges of the printable range: 0x1f is escaped, 0x20 and
// 0x7e are not, and 0x80 is again.
INSTANTIATE_TEST_SUITE_P(
    ByteLiteral, ByteLiteralTable,
    testing::Values(LiteralCase{"Empty", "", "b''"},
                    LiteralCase{"Printable", "plain text 123 ~", "b'plain text 123 ~'"},
                    LiteralCase{"ControlAndHigh", "\x00\x09\x0b\x0c\x7f\xff"s,
                                R"(b'\x00\t\x0b\x0c\x7f\xff')"},
                    LiteralCase{"Boundaries", "\r\n\x1f\x20\x7e\x80", R"(b'\r\n\x1f ~\x80')"},
                    LiteralCase{"Backslash", R"(back\slash)", R"(b'back\\slash')"},
                    LiteralCase{"OnlyDoubleQuotes", R"(say "hi")", R"(b'say "hi"')"},
                    LiteralCase{"OnlySingleQuote", "it's", R"(b"it's")"},
                    LiteralCase{"SingleQuotesAndBackslash", R"(it's \ 'x')", R"(b"it's \\ 'x'")"},
                    LiteralCase{"BothQuotes", R"(it's "both")", R"(b'it\'s "both"')"},
                    LiteralCase{"JsonBody", R"({"k": "v"})", R"(b'{"k": "v"}')"}),
    name_of<LiteralCase>);

// A byte-at-a-time rendering to hold the table-driven one against.
std::string reference_literal(std::string_view bytes) {
    const bool double_quote = bytes.find('\'') != bytes.npos && bytes.find('"') == bytes.npos;
    const char quote = double_quote ? '"' : '\'';
    std::string out = "b"s + quote;
    for (const char c : bytes) {
        // Plain char may be signed: 0xff would then be -1, and %02x would print it as ffffffff.
        const auto u = static_cast<unsigned char>(c);
        // Backslash, x, two digits and the terminating zero.
        char hex[5];
        // Only the enclosing quote is escaped, so with both kinds present the double quotes stay
        // bare.
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u >= 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + quote;
}

TEST(ByteLiteralReference, AgreesOnEveryByteAndRandomRuns) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) {
        every_byte += static_cast<char>(b);
    }
    // The single quote is byte 39. The full run holds both quotes, bytes 0 to 38 hold only the
    // double one, and bytes 40 to 255 hold neither, so the choice of quote is tried on each of
    // these.
    std::vector<std::string> inputs{every_byte, every_byte.substr(0, 39), every_byte.substr(40)};
    // A fixed seed, so every run tries the same inputs and a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Text-like runs with the occasional escape, and binary data with escapes everywhere.
        const unsigned binary_odds = i % 2 == 0 ? 8 : 1;
        // Lengths run from 0 to 299, the empty input included.
        std::string bytes(random() % 300, '\0');
        for (char& c : bytes) {
            // With odds of 8 about one byte in eight is drawn from all 256 values and the rest
            // from 0x20 to 0x7e. With odds of 1 the remainder is always 0, so each byte is drawn
            // from all 256.
            c = static_cast<char>(random() % binary_odds == 0 ? random() % 256
                                                              : 0x20 + random() % 0x5f);
        }
        inputs.push_back(std::move(bytes));
    }
    for (const std::string& bytes : inputs) {
        const std::string expected = reference_literal(bytes);
        ASSERT_EQ(console::byte_literal(bytes), expected);
        ASSERT_EQ(console::byte_literal_size(bytes), expected.size());
        // Appending must leave what the string already holds untouched.
        std::string appended = "prefix ";
        console::append_byte_literal(appended, bytes);
        ASSERT_EQ(appended, "prefix " + expected);
    }
}

// ---------------------------------------------------------------- records

// Installs a console with a capturing sink, a fixed clock and a fixed zone.
class ConsoleLogRecord : public testing::Test {
protected:
    void SetUp() override {
        // Installing returns the console that was in place. The new sink captures this fixture, so
        // it has to be taken out in TearDown, before the fixture is destroyed.
        previous_ = console::install_console(
            console::Console{console::whole_deliveries([this](std::string_view record) {
                                 records_.emplace_back(record);
                             }),
                             [] { return reference; }, [](std::time_t) { return hm(5, 30); }});
    }
    void TearDown() override { console::install_console(std::move(previous_)); }

    // The reference moment, 09:41:07.123 UTC, moved on by the fixture's five and a half hours.
    static constexpr const char* stamp = "2026-12-15T15:11:07.123+05:30";
    std::vector<std::string> records_;

private:
    console::Console previous_;
};

TEST_F(ConsoleLogRecord, LaysOutEachKindOfMessage) {
    struct Case {
        std::function<void()> log;
        std::string message;
    };
    const std::string owned = "owned text";
    // An empty optional, nullopt and a null C string are all written as None, while an empty
    // string leaves the message empty. The errno case relies on Linux, where ENETUNREACH is 101,
    // and on the C library's English text for it.
    const std::vector<Case> cases{
        {[] { VondoMessage(""); }, ""},
        {[] { VondoMessage(std::string_view("viewed")); }, "viewed"},
        {[&] { VondoMessage(owned); }, "owned text"},
        {[] { VondoMessage("first line\nsecond line\n"); }, "first line\nsecond line\n"},
        {[] { VondoMessage(console::Bytes{"it's\x00\xff"sv}); }, R"(b"it's\x00\xff")"},
        {[] { VondoMessage(std::nullopt); }, "None"},
        {[] { VondoMessage(std::optional<std::string_view>{}); }, "None"},
        {[] { VondoMessage(std::optional<std::string_view>{"present"}); }, "present"},
        {[] { VondoMessage(static_cast<const char*>(nullptr)); }, "None"},
        {[] { VondoMessage(std::system_error(ENETUNREACH, std::system_category(), "connect")); },
         "[Errno 101] connect: Network is unreachable"},
        {[] { VondoMessage(std::runtime_error("plain failure")); }, "plain failure"},
    };
    for (const Case& c : cases) {
        records_.clear();
        c.log();
        // Has to stop the test on a mismatch, because front() on an empty vector is undefined.
        ASSERT_EQ(records_.size(), 1u) << c.message;
        // The closing newline is added even when the message ends in one, so the case with two
        // lines ends in two newlines.
        EXPECT_EQ(records_.front(), "\n["s + stamp + "] " + c.message + "\n");
    }
}

// A writer that has read the time already hands it on: the record carries that moment, in the
// console's zone, and the clock is not asked.
TEST_F(ConsoleLogRecord, CarriesAMomentItIsGiven) {
    // Differs from what the fixture's clock returns, so a record stamped from the clock would show
    // 15:11:07.123 instead of 17:11:07.128.
    const TimePoint given = reference + 2h + 5ms;
    const std::string later = "2026-12-15T17:11:07.128+05:30";
    const auto message = console::Composed([](console::RecordText& out) { out.append("given"); });
    console::current().write(message, given);
    {
        console::RecordBatch batch(console::current(), given);
        batch.write("first");
        batch.write(console::Bytes{"second"sv});
    }
    // The batch is one delivery.
    EXPECT_EQ(records_, (std::vector<std::string>{
                            "\n["s + later + "] given\n",
                            "\n["s + later + "] first\n\n[" + later + "] b'second'\n"}));
}

// A caller may log between a failed call and its own look at errno, so writing a record must not
// change it.
TEST_F(ConsoleLogRecord, LeavesErrnoAsItWas) {
    errno = EACCES;
    VondoMessage("after a failed call");
    EXPECT_EQ(errno, EACCES);
}

TEST(ConsoleLogFailure, FailingSinkStaysWithinTheConsole) {
    // The sink throws on every piece. The write has to swallow that and still restore errno, for
    // text and for bytes alike.
    const console::Console failing{
        [](const console::Piece&) { throw std::runtime_error("sink down"); }, nullptr, nullptr};
    errno = EPIPE;
    EXPECT_NO_THROW(failing.write("lost"));
    EXPECT_NO_THROW(failing.write(console::Bytes{"lost"}));
    EXPECT_EQ(errno, EPIPE);
}

TEST(ConsoleLogZone, IsAskedForTheSecondThatHoldsTheMoment) {
    std::vector<std::time_t> asked;
    std::vector<std::string> records;
    const console::Console before_epoch{
        console::whole_deliveries([&](std::string_view r) { records.emplace_back(r); }),
        [] { return TimePoint{} - 1500ms; },
        [&](std::time_t moment) {
            asked.push_back(moment);
            return 0L;
        }};
    before_epoch.write("x");
    // One and a half seconds before the epoch lies in second -2, which has 500 ms behind it;
    // cutting toward zero would ask for -1. One write asks the zone once.
    EXPECT_EQ(asked, std::vector<std::time_t>{-2});
    EXPECT_EQ(records, std::vector<std::string>{"\n[1969-12-31T23:59:58.500+00:00] x\n"});
}

// Many threads log through the real stdout sink into a temporary file put in place of fd 1.
TEST(ConsoleLogConcurrency, EveryRecordArrivesWholeAndOnce) {
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    // Some records exceed PIPE_BUF, where a single write(2) is no longer atomic by itself.
    auto message_of = [](int thread, int index) {
        // The text depends only on the two numbers, so the check below can rebuild a record from
        // its first words. Each further line repeats them, and a foreign line in the middle would
        // show.
        std::string message =
            "thread " + std::to_string(thread) + " record " + std::to_string(index);
        const std::string line = "\n  " + message + " continued";
        // Every fiftieth record gets 300 lines. For thread 0, record 50, a line has 31 bytes,
        // which makes 9318 bytes in all against a PIPE_BUF of 4096 on Linux.
        const int lines = index % 50 == 0 ? 300 : 1 + index % 4;
        for (int i = 0; i < lines; ++i) {
            message += line;
        }
        return message;
    };

    char path[] = "/tmp/console_log_testXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file alive, and nothing stays behind in the directory, even
    // when an assertion ends the test early.
    unlink(path);
    // Empties stdio's buffer while fd 1 is still the real output; test output waiting there could
    // otherwise land in the file and break the parsing.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
    console::Console previous = console::install_console(console::Console{});
    {
        // The jthreads join at the end of this scope, before the console is replaced and the file
        // is read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop goes on changing t.
            workers.emplace_back([t, &message_of] {
                for (int i = 0; i < per_thread; ++i) {
                    VondoMessage(message_of(t, i));
                }
            });
        }
    }
    console::install_console(std::move(previous));
    // Has to come before fd 1 is put back, or text still waiting would go to the real output and
    // be missing from the file.
    console::flush_stdout();
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);

    std::string written;
    char chunk[65536];
    // Reads at an explicit offset, since the duplicated descriptors share one file position and
    // the writes have left it at the end. A result of 0 or an error ends the loop.
    for (ssize_t n;
         (n = pread(file, chunk, sizeof chunk, static_cast<off_t>(written.size()))) > 0;) {
        written.append(chunk, static_cast<std::size_t>(n));
    }
    close(file);

    std::map<std::pair<int, int>, int> seen;
    std::size_t at = 0;
    while (at < written.size()) {
        // Each record must begin exactly where the one before ended, so stray or lost bytes fail
        // here with their position.
        ASSERT_EQ(written.compare(at, 2, "\n["), 0) << "at byte " << at;
        const std::size_t stamp_end = written.find("] ", at);
        ASSERT_NE(stamp_end, std::string::npos);
        // The 2 stands for the newline and the bracket before the stamp. The length is that of a
        // stamp whose offset has no seconds.
        EXPECT_EQ(stamp_end - at - 2, std::string_view("1970-01-01T00:00:00.000+00:00").size());
        int thread = -1;
        int index = -1;
        ASSERT_EQ(
            std::sscanf(written.c_str() + stamp_end + 2, "thread %d record %d", &thread, &index),
            2);
        const std::string record = message_of(thread, index) + "\n";
        ASSERT_EQ(written.compare(stamp_end + 2, record.size(), record), 0)
            << "record " << thread << "/" << index << " split";
        ++seen[{thread, index}];
        // Steps over the closing bracket, the space and the record with its final newline.
        at = stamp_end + 2 + record.size();
    }
    // 2400 different records; together with the counts of 1 below, none is missing and none came
    // twice.
    EXPECT_EQ(seen.size(), std::size_t{threads * per_thread});
    for (const auto& [id, count] : seen) {
        EXPECT_EQ(count, 1) << id.first << "/" << id.second;
    }
}

}  // namespace

namespace {

// A console that keeps each delivery whole, at the epoch in UTC.
struct DeliveryLog {
    std::vector<std::string> deliveries;
    std::size_t pieces = 0;
    std::size_t record_ends = 0;
    // Joins the pieces of a delivery and hands on the full text once, while the counters in the
    // console's own sink see each piece.
    const console::Sink whole =
        console::whole_deliveries([this](std::string_view text) { deliveries.emplace_back(text); });
    const console::Console console{[this](const console::Piece& piece) {
                                       ++pieces;
                                       record_ends += piece.record_ends.size();
                                       whole(piece);
                                   },
                                   [] { return console::TimePoint{}; },
                                   [](std::time_t) { return 0L; }};
};

std::string record(std::string_view message) {
    return "\n[1970-01-01T00:00:00.000+00:00] " + std::string(message) + "\n";
}

TEST(ConsoleLogBatch, DeliversTheRecordsOfABatchInOnePieceEachWhole) {
    DeliveryLog log;
    {
        console::RecordBatch batch(log.console);
        batch.write("one");
        batch.write(console::Bytes{"two\n"});
        batch.write(console::Composed([](console::RecordText& out) { out.append("three"); }));
        // Nothing may leave while the batch is open; its destructor at the closing brace makes the
        // delivery.
        EXPECT_TRUE(log.deliveries.empty());
    }
    log.console.write("four");
    ASSERT_EQ(log.deliveries.size(), 2u);
    EXPECT_EQ(log.deliveries[0], record("one") + record("b'two\\n'") + record("three"));
    EXPECT_EQ(log.deliveries[1], record("four"));
}

TEST(ConsoleLogBatch, DeliverHandsOnAtOnceAndTheBatchGoesOn) {
    DeliveryLog log;
    console::RecordBatch batch(log.console);
    batch.deliver();  // nothing written: nothing delivered
    EXPECT_TRUE(log.deliveries.empty());
    batch.write("one");
    batch.deliver();
    ASSERT_EQ(log.deliveries.size(), 1u);
    batch.write("two");
    batch.write("three");
    batch.deliver();
    // The second call finds the batch empty and must not produce an empty delivery.
    batch.deliver();
    ASSERT_EQ(log.deliveries.size(), 2u);
    EXPECT_EQ(log.deliveries[1], record("two") + record("three"));
}

// The records of a batch's delivery carry its first record's moment: the clock is read once per
// delivery, and again for what is written after it.
TEST(ConsoleLogBatch, RecordsOfABatchShareTheFirstOnesMoment) {
    std::vector<std::string> deliveries;
    int readings = 0;
    const console::Console console{
        console::whole_deliveries([&](std::string_view text) { deliveries.emplace_back(text); }),
        [&] { return console::TimePoint{} + std::chrono::milliseconds(++readings); },
        [](std::time_t) { return 0L; }};
    {
        console::RecordBatch batch(console);
        batch.write("one");
        batch.write("two");
        batch.deliver();
        batch.write("three");
    }
    console.write("four");
    // One reading serves "one" and "two", the second is for "three" after the delivery, and the
    // third for "four".
    EXPECT_EQ(readings, 3);
    const std::vector<std::string> expected{
        "\n[1970-01-01T00:00:00.001+00:00] one\n\n[1970-01-01T00:00:00.001+00:00] two\n",
        "\n[1970-01-01T00:00:00.002+00:00] three\n", "\n[1970-01-01T00:00:00.003+00:00] four\n"};
    EXPECT_EQ(deliveries, expected);
}

// Records written on a thread beside an open batch leave in the order written: the batch hands
// on what it holds first, then goes on with a delivery of its own.
TEST(ConsoleLogBatch, RecordsWrittenBesideABatchKeepTheThreadsOrder) {
    DeliveryLog log;
    {
        console::RecordBatch outer(log.console);
        outer.write("outer 1");
        outer.write("outer 2");
        log.console.write("alone");
        outer.write("outer 3");
        {
            // From here the writer changes with each record, so each becomes a delivery of its
            // own: inner 1 pushes out outer 3, outer 4 pushes out inner 1, and inner 2 pushes out
            // outer 4.
            console::RecordBatch inner(log.console);
            inner.write("inner 1");
            outer.write("outer 4");
            inner.write("inner 2");
        }
        outer.write("outer 5");
    }
    const std::vector<std::string> expected{record("outer 1") + record("outer 2"),
                                            record("alone"),
                                            record("outer 3"),
                                            record("inner 1"),
                                            record("outer 4"),
                                            record("inner 2"),
                                            record("outer 5")};
    EXPECT_EQ(log.deliveries, expected);
}

// A batch beyond a chunk leaves in pieces, each delivery still whole and in order, and a record
// that cannot be produced leaves nothing of itself while the batch's others are delivered.
TEST(ConsoleLogBatch, LargeBatchesLeaveInPiecesAndFailedRecordsAreDropped) {
    DeliveryLog log;
    // One and a half chunks, so the record cannot fit in a single piece.
    const std::string large(3 * console::RecordText::chunk_size / 2, 'x');
    {
        console::RecordBatch batch(log.console);
        batch.write("small");
        batch.write(large);
        batch.write(console::Composed([](console::RecordText& out) {
            // This text is already in the batch when the exception comes, so it has to be taken
            // back without touching the two records before it.
            out.append("never seen");
            throw std::runtime_error("composing failed");
        }));
        batch.write("last");
    }
    ASSERT_EQ(log.deliveries.size(), 1u);
    EXPECT_GT(log.pieces, 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the large strings.
    EXPECT_TRUE(log.deliveries[0] == record("small") + record(large) + record("last"));
}

// ---------------------------------------------------------------- holds

// What a thread writes while it holds its deliveries (records, batches, a nested hold) reaches
// the sink in one piece when the outermost hold ends, each record whole and in order.
TEST(ConsoleLogHold, DeliveriesOfAHoldReachTheSinkTogetherAtItsEnd) {
    DeliveryLog log;
    console::hold_deliveries();
    log.console.write("one");
    {
        console::RecordBatch batch(log.console);
        batch.write("two");
        batch.write(console::Bytes{"three"});
    }
    // Holds nest: the release that matches this one delivers nothing, as the count of pieces
    // shows, and only the last release lets the four records go.
    console::hold_deliveries();
    log.console.write("four");
    console::release_deliveries();
    EXPECT_EQ(log.pieces, 0u);
    console::release_deliveries();
    EXPECT_EQ(log.pieces, 1u);
    // Each record's end is reported with the piece, also for records that came through a batch.
    EXPECT_EQ(log.record_ends, 4u);
    const std::vector<std::string> together{record("one") + record("two") + record("b'three'") +
                                            record("four")};
    EXPECT_EQ(log.deliveries, together);
    log.console.write("five");  // no hold: at once
    ASSERT_EQ(log.deliveries.size(), 2u);
    EXPECT_EQ(log.deliveries[1], record("five"));
}

// What cannot wait hands on what was kept, then leaves at once: a delivery for another sink, a
// large one, and as many records as a piece has room for. Nothing is lost or reordered.
TEST(ConsoleLogHold, WhatCannotWaitLeavesAtOnceAfterWhatWasKept) {
    DeliveryLog first;
    DeliveryLog other;
    console::hold_deliveries();
    first.console.write("kept");
    // A hold keeps deliveries for one sink at a time, so this write sends "kept" to the first log
    // and is then kept itself.
    other.console.write("elsewhere");
    EXPECT_EQ(first.deliveries, std::vector<std::string>{record("kept")});
    EXPECT_TRUE(other.deliveries.empty());

    // The message alone is as long as the limit, and the stamp takes the record past it. It leaves
    // during the hold, joined in one delivery to "elsewhere", which was kept before it.
    const std::string large(console::held_delivery_bytes, 'x');
    other.console.write(large);
    EXPECT_EQ(other.deliveries, std::vector<std::string>{record("elsewhere") + record(large)});

    std::string expected;
    for (int i = 0; i < 300; ++i) {
        first.console.write(std::to_string(i));
        expected += record(std::to_string(i));
    }
    EXPECT_GT(first.deliveries.size(), 1u);  // some left before the hold ended
    console::release_deliveries();
    std::string joined;
    // Starts at 1 because the first delivery is "kept", checked above.
    for (std::size_t i = 1; i < first.deliveries.size(); ++i) joined += first.deliveries[i];
    EXPECT_EQ(joined, expected);
    // The 300 numbered records and "kept".
    EXPECT_EQ(first.record_ends, 301u);
    EXPECT_EQ(other.deliveries.size(), 1u);
}

// A thread that ends under a hold leaves nothing behind.
TEST(ConsoleLogHold, AThreadEndingUnderAHoldDeliversWhatItKept) {
    DeliveryLog log;
    // The hold is never released; what was kept leaves as the thread ends. The join makes that
    // happen before the check and while the log still exists.
    std::thread([&] {
        console::hold_deliveries();
        log.console.write("last words");
    }).join();
    EXPECT_EQ(log.deliveries, std::vector<std::string>{record("last words")});
}

}  // namespace
