#pragma once
// The console log: every record the service reports goes through VondoMessage, which writes
// one record (a line feed, "[", the local timestamp, "] ", the message, a line feed) to
// standard output in a single piece, so that records of concurrent requests never split.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

using TimePoint = std::chrono::system_clock::time_point;

// Seams: where a record goes, the wall clock, and the local zone's offset from UTC in seconds
// (east positive) in effect at a given moment.
using Sink = std::function<void(std::string_view record)>;
using Clock = std::function<TimePoint()>;
using ZoneOffset = std::function<long(std::time_t)>;

// "2026-12-15T09:41:07.123+01:00": milliseconds cut, never rounded; "+00:00" for UTC; a
// ":SS" suffix when the offset has a seconds part.
std::string format_timestamp(TimePoint when, long utc_offset_seconds);
void append_timestamp(std::string& out, TimePoint when, long utc_offset_seconds);

// b'...' rendering of raw bytes, with the quote and escape rules of the log.
std::string byte_literal(std::string_view bytes);
void append_byte_literal(std::string& out, std::string_view bytes);
// byte_literal(bytes).size(), so that a record can be sized before the bytes are rendered.
std::size_t byte_literal_size(std::string_view bytes);

// The word shown for an absent value.
inline constexpr std::string_view null_marker = "None";

// A failure's description as the system words it ("[Errno 101] connect: Network is
// unreachable" for a failed system call; what() otherwise).
std::string describe(const std::exception& failure);

// Raw bytes to be shown in their byte-literal rendering.
struct Bytes {
    std::string_view data;
};

// The default seams. stdout_sink hands the record to the standard output writer, a thread that
// writes records to file descriptor 1 in the order received, each whole, several in one write
// when they arrive faster than the console takes them; local_zone_offset is localtime_r's
// offset for that moment, remembered per thread for the last second asked.
void stdout_sink(std::string_view record);
// Returns once every record handed to stdout_sink so far has been written (it is also done at
// exit).
void flush_stdout();
TimePoint wall_clock();
long local_zone_offset(std::time_t moment);

class RecordBatch;
class Console;

// The process-wide console that VondoMessage writes to.
const Console& console();

class Console {
public:
    // Defaults: standard output (through its writer thread), the system clock, and the
    // process's local time zone.
    Console();
    // An empty seam stands for its default.
    Console(Sink sink, Clock clock, ZoneOffset zone);

    // Neither throws nor disturbs errno: a record that cannot be produced is dropped.
    void write(std::string_view message) const;
    // The bytes' literal is rendered straight into the record.
    void write(Bytes bytes) const;

private:
    friend class RecordBatch;
    void deliver(std::string& record) const;

    Sink sink_;
    Clock clock_;
    ZoneOffset zone_;
};

// Records that one thread writes while a batch lives go to the console's sink together, in one
// piece, when the batch ends: each record stays whole, and a group of records written in quick
// succession (a request's completion records) costs one write instead of several. Batches on
// the same thread nest; the outermost one delivers.
class RecordBatch {
public:
    explicit RecordBatch(const Console& target = console());
    ~RecordBatch();
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

private:
    const Console& target_;
    std::string records_;
    bool outermost_;
};

// Replaces the process-wide console (tests); returns the previous one. Not to be called while
// requests are served.
Console install_console(Console replacement);

}  // namespace shell

void VondoMessage(std::string_view text);
void VondoMessage(const char* text);
void VondoMessage(const std::string& text);
void VondoMessage(shell::Bytes bytes);
void VondoMessage(std::nullopt_t);
void VondoMessage(const std::exception& failure);
// Text, or the null marker when absent.
void VondoMessage(const std::optional<std::string_view>& value);
