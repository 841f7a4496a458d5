#pragma once
// The console log: every record the service reports goes through VondoMessage, which writes
// one record (a line feed, "[", the local timestamp, "] ", the message, a line feed) to
// standard output whole, so that records of concurrent requests never split.
//
// A record is produced straight into the console's outgoing buffer, never composed in a string
// first. A record larger than a chunk (a body shown whole, a long field) leaves in chunks as it
// is produced: whatever its size, it costs a chunk of memory besides the data it shows.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace console {

using TimePoint = std::chrono::system_clock::time_point;

// What a sink is handed: a piece of a delivery (one record, or the whole records of a batch),
// in order. A delivery larger than a chunk comes in several pieces from the same thread, and
// pieces of other threads' deliveries may come in between; a sink keeps each delivery whole.
struct Piece {
    std::string_view text;
    // Where records end within `text` (just past each closing line feed).
    std::span<const std::size_t> record_ends;
    // The delivery's final piece; the last record ends with it.
    bool last = true;
};

// Seams: where records go, the wall clock, and the local zone's offset from UTC in seconds
// (east positive) in effect at a given moment.
using Sink = std::function<void(const Piece&)>;
using Clock = std::function<TimePoint()>;
using ZoneOffset = std::function<long(std::time_t)>;

// A sink that hands each delivery to `take` whole, once its last piece has come (tests).
Sink whole_deliveries(std::function<void(std::string_view delivery)> take);

// The text of the record being written, produced straight into the console's outgoing buffer.
// Text beyond a chunk goes on to the sink at once.
class RecordText {
public:
    // The outgoing buffer grows up to this size; beyond it, the record leaves in pieces.
    static constexpr std::size_t chunk_size = 1024 * 1024;
    // The most room() gives at once.
    static constexpr std::size_t max_room = 80 * 1024;

    void append(std::string_view text) {
        if (text.size() <= capacity_ - size_) {
            if (!text.empty())
                std::char_traits<char>::copy(buffer_ + size_, text.data(), text.size());
            size_ += text.size();
        } else {
            append_in_pieces(text);
        }
    }
    void push_back(char c) {
        if (size_ == capacity_) make_room(1);
        buffer_[size_++] = c;
    }
    // Room for `n` (at most max_room) characters, to be filled and then handed to commit().
    char* room(std::size_t n) {
        if (n > capacity_ - size_) make_room(n);
        return buffer_ + size_;
    }
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - buffer_); }

private:
    friend class Console;
    friend class RecordBatch;
    friend class BufferRelease;

    void append_in_pieces(std::string_view text);
    void make_room(std::size_t n);
    void hand_on(bool last);
    // Makes the delivery under way `owner`'s, to `sink`: another owner's delivery, if one is
    // under way, is closed first, so that one thread never has two deliveries under way.
    void open_delivery(const Sink& sink, const void* owner);
    void end_record();
    // Ends the delivery under way; while the thread holds its deliveries, one that is small
    // enough is kept in the buffer instead, to go on with the next.
    void close_delivery() noexcept;
    // Hands on the delivery under way or kept, whatever the hold.
    void end_delivery() noexcept;
    void abandon_record(std::size_t mark, std::size_t pieces_at_mark) noexcept;
    friend void hold_deliveries() noexcept;
    friend void release_deliveries() noexcept;
    friend void hand_on_deliveries() noexcept;

    // Plain members only: the object lives per thread and must stay usable while a thread's
    // other objects are torn down.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t ends_[128] = {};
    std::size_t end_count_ = 0;
    const Sink* sink_ = nullptr;   // the delivery under way, if any
    const void* owner_ = nullptr;  // ... and whose it is: a batch, or a console's single record
    std::size_t pieces_ = 0;       // pieces of it handed on so far
    int holding_ = 0;              // how deep the thread holds its deliveries
    bool kept_ = false;            // the delivery was closed under a hold and waits in the buffer
};

// Between the two, the deliveries this thread ends stay in its outgoing buffer, the next
// going on from the last when it is for the same sink, and reach their sink together at the
// end, or at hand_on_deliveries(): a request's records cost one hand-over instead of two. Each
// record stays whole and in the order written; a delivery for another sink hands on what is
// kept first, and what grows beyond held_delivery_bytes or half the record ends a piece takes,
// or left in pieces, goes on at once. Holds nest. The thread lets go before the consoles it
// wrote to go away.
void hold_deliveries() noexcept;
void release_deliveries() noexcept;
// Hands on what the thread keeps now, and goes on holding: before anything leaves that would
// let someone tell the records were written, such as an answer.
void hand_on_deliveries() noexcept;
inline constexpr std::size_t held_delivery_bytes = 32 * 1024;

// A message produced piece by piece straight into its record: large bodies and fields are
// never copied into a string of their own. Whatever can fail (decoding, allocating) must be done
// before: once the record has begun to leave, the function must not throw.
class Composed {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Composed> &&
             std::is_invocable_v<F&, RecordText&>)
        Composed(F&& compose)  // NOLINT(google-explicit-constructor)
        : target_(const_cast<void*>(static_cast<const void*>(std::addressof(compose)))),
          call_([](void* target, RecordText& out) {
              (*static_cast<std::remove_reference_t<F>*>(target))(out);
          }) {}

    void operator()(RecordText& out) const { call_(target_, out); }

private:
    void* target_;
    void (*call_)(void*, RecordText&);
};

// "2026-12-15T09:41:07.123+01:00": milliseconds cut, never rounded; "+00:00" for UTC; a
// ":SS" suffix when the offset has a seconds part.
std::string format_timestamp(TimePoint when, long utc_offset_seconds);
void append_timestamp(std::string& out, TimePoint when, long utc_offset_seconds);
// What begins every record: an empty line, then "[", the timestamp and "] ".
void append_record_opening(RecordText& out, TimePoint when, long utc_offset_seconds);

// b'...' rendering of raw bytes, with the quote and escape rules of the log.
std::string byte_literal(std::string_view bytes);
void append_byte_literal(std::string& out, std::string_view bytes);
// Rendered block by block, so that a large body never needs its whole literal in memory.
void append_byte_literal(RecordText& out, std::string_view bytes);
// byte_literal(bytes).size().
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

// The default seams. stdout_sink queues records for file descriptor 1, written in the order
// received, each whole, several in one write when they arrive faster than the console takes
// them (by the thread that queued them when descriptor 1 is a file, by a writer thread of its
// own otherwise); a delivery in pieces joins the queue piece by piece, while later records wait
// behind it. local_zone_offset is localtime_r's offset for that moment,
// remembered per thread for the last second asked.
void stdout_sink(const Piece& piece);
// Between the two, records this thread hands to stdout_sink are queued, and neither written by
// it nor the writer thread woken for them: they leave at the end in one step, with what other
// threads queued meanwhile (or before, along with what another thread writes). For a thread
// that serves many requests in one go (an I/O thread's turn).
void hold_stdout();
void release_stdout();
TimePoint wall_clock();
long local_zone_offset(std::time_t moment);

using SteadyTime = std::chrono::steady_clock::time_point;

// The bytes of records handed to stdout_sink that are not yet written: what is waiting for a
// console that falls behind.
std::size_t stdout_backlog_bytes();

// Waits until every record handed to stdout_sink so far has been written, or until the
// deadline; true when all were written. Never writes to standard output itself, so a standard
// output that takes nothing delays it no longer than the deadline.
bool flush_stdout(SteadyTime deadline = SteadyTime::max());

// The console's last word before the process ends. Waits like flush_stdout; when records remain
// unwritten at the deadline, writes their count to standard error in one line ("N log records
// could not be written to standard output"; left out when standard error does not take it at
// once) and gives standard output up: from then on records are dropped instead of written, and
// threads waiting for room in the backlog go on. Returns true when every record was written.
// Also run at exit (a normal return from main, or exit()), with a deadline two seconds later;
// after it has given up once, it returns false at once.
bool finish_stdout(SteadyTime deadline);

class Console;

// The process-wide console that VondoMessage writes to.
const Console& current();

class Console {
public:
    // Defaults: standard output (through its writer thread), the system clock, and the
    // process's local time zone.
    Console();
    // An empty seam stands for its default.
    Console(Sink sink, Clock clock, ZoneOffset zone);

    // Neither throws nor disturbs errno: a record that cannot be produced is dropped.
    void write(std::string_view message) const;
    void write(Bytes bytes) const;
    void write(Composed message) const;
    // A record of something that happened at `when`, a moment its writer read already: the
    // record carries it instead of another reading of the clock.
    void write(Composed message, TimePoint when) const;

private:
    friend class RecordBatch;

    // The moment a record is stamped with: the time, and the zone's offset then.
    struct Stamp {
        TimePoint when;
        long utc_offset;
    };

    // A delivery of one record, stamped with `when` or the clock's time.
    void write_record(Composed message, std::optional<TimePoint> when) const;
    // Produces one record at the end of `out`'s delivery, stamped with `stamp`, which is set
    // first when empty: to `when`, or else to the clock's time. A record that cannot be produced
    // is dropped, or closed where it stands if part of it has already left.
    void compose(RecordText& out, Composed message, std::optional<Stamp>& stamp,
                 std::optional<TimePoint> when) const noexcept;

    Sink sink_;
    Clock clock_;
    ZoneOffset zone_;
};

// Records written together: those written through a batch go to its console's sink as one
// delivery, each record whole and in the order written, when the batch is delivered (at the
// latest when it ends). A group of records written in quick succession (a request's completion
// records) so costs one hand-over instead of several, and nothing of other threads comes
// between them. A batch belongs to the thread that made it and writes into that thread's
// outgoing buffer: a record written on the thread otherwise (VondoMessage, another batch) while
// the batch holds records first delivers those, so that the thread's records still leave in the
// order written; the batch then goes on with a delivery of its own. A batch beyond a chunk leaves
// in pieces as it is produced, like a large record. The records of a delivery leave together,
// and carry one moment: the first one's.
class RecordBatch {
public:
    explicit RecordBatch(const Console& target = current());
    // A batch whose records carry `when` (see Console::write) rather than a reading of the clock.
    RecordBatch(const Console& target, TimePoint when);
    // Delivers what has not been delivered yet.
    ~RecordBatch();
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    // As Console::write, into the batch.
    void write(std::string_view message);
    void write(Bytes bytes);
    void write(Composed message);

    // Hands the records written so far to the sink; later writes begin another delivery.
    void deliver() noexcept;

private:
    const Console& target_;
    std::optional<TimePoint> when_;
    std::optional<Console::Stamp> stamp_;
};

// Replaces the process-wide console (tests); returns the previous one. Not to be called while
// requests are served.
Console install_console(Console replacement);

}  // namespace console

void VondoMessage(std::string_view text);
void VondoMessage(const char* text);
void VondoMessage(const std::string& text);
void VondoMessage(console::Bytes bytes);
void VondoMessage(std::nullopt_t);
void VondoMessage(const std::exception& failure);
// Text, or the null marker when absent.
void VondoMessage(const std::optional<std::string_view>& value);
// Produced straight into the record (large bodies and fields).
void VondoMessage(console::Composed message);
