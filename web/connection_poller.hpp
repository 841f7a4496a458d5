#pragma once
// The connections of one I/O thread, watched by an epoll set of their own. A connection reads
// and writes its socket itself and waits only for this set's reports; the I/O context sees the
// set as one descriptor, and runs its reports as one handler per batch.
//
// Why not the I/O context's own socket operations: every read or wait they start on a socket
// costs a system call of its own (a read that finds nothing, or a re-arm of the socket's
// registration), and on a kept connection that is one more call per request. Here a socket is
// registered once, edge-triggered for reads, writes and the peer's end, and a connection that
// knows its socket is empty simply waits for the next report.
//
// Everything happens on the context's one thread. Closing a socket takes it out of the set, as
// long as no other descriptor refers to it: a process that forks keeps it in the set until the
// child's exec closes its copy. Reports name their watcher by a slot and the slot's generation,
// never by address, so a report for a socket already closed here reaches no one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace web::detail {

class ConnectionPoller {
public:
    // What a watched descriptor reports to.
    class Watcher {
    public:
        // `events`: the epoll events reported. Must not throw.
        virtual void on_events(std::uint32_t events) noexcept = 0;

    protected:
        ~Watcher() = default;
    };

    // Throws boost::system::system_error when no epoll set can be made.
    explicit ConnectionPoller(boost::asio::io_context& context);
    ConnectionPoller(const ConnectionPoller&) = delete;
    ConnectionPoller& operator=(const ConnectionPoller&) = delete;

    // Where a watched descriptor's reports go; `none` for nowhere.
    using Token = std::uint32_t;
    static constexpr Token none = ~Token{0};

    // Reports `descriptor`'s events to `watcher` from now on, until `closed` is called with the
    // token returned. `watcher` must live until then. `none`, with `ec` set, on failure.
    Token watch(int descriptor, Watcher& watcher, boost::system::error_code& ec);
    // The descriptor of `token` was closed (which took it out of the set), or is about to be:
    // nothing more is reported to its watcher. `none` does nothing.
    void closed(Token token) noexcept;

private:
    struct Slot {
        Watcher* watcher = nullptr;  // null while free
        std::uint32_t generation = 0;
    };

    void arm();
    void run_reports();
    void report(std::uint64_t data, std::uint32_t events) noexcept;

    boost::asio::posix::stream_descriptor set_;
    std::vector<Slot> slots_;
    std::vector<Token> free_slots_;
    std::size_t watched_ = 0;
    bool armed_ = false;  // a wait for the set's reports is pending in the context
};

}  // namespace web::detail
