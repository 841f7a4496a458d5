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
// Everything happens on the context's one thread. Closing a socket takes it out of the set.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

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

    // Reports `descriptor`'s events to `watcher` from now on, until `closed` is called for it.
    // `watcher` must live until then.
    void watch(int descriptor, Watcher& watcher, boost::system::error_code& ec);
    // A watched descriptor was closed (which took it out of the set), or is about to be.
    void closed() noexcept;

    // Descriptors watched now.
    std::size_t watched() const noexcept { return watched_; }

private:
    void arm();
    void run_reports();

    boost::asio::posix::stream_descriptor set_;
    std::size_t watched_ = 0;
    bool armed_ = false;  // a wait for the set's reports is pending in the context
};

}  // namespace web::detail
