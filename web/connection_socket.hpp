#pragma once
// A connection's socket, read and written without ever blocking. It remembers what the last
// calls and the event loop's reports said of it, so that a connection waits for the next report
// instead of trying a read it knows finds nothing: after an answer, the client has usually not
// sent its next request yet, and a read that finds nothing costs a system call per request.
//
// A read that returns less than it was given emptied the socket: whatever arrives later is
// reported by the event loop (the socket is watched edge-triggered, and every arrival is an edge).
// The peer's end is reported the same way, once, and then stays readable for good.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace web::detail {

// Besides the socket's own errors (errno values), what its reads and writes say.
// Nothing there, or no room, for now: the next report goes on.
inline bool would_block(const boost::system::error_code& ec) noexcept {
    return ec == boost::system::errc::operation_would_block;
}
// The peer has ended its side: Beast's end of stream, as its parser says it too.
inline const boost::system::error_code peer_ended = boost::beast::http::error::end_of_stream;

class ConnectionSocket {
public:
    // Takes `descriptor`, a connected non-blocking socket; -1 for none.
    explicit ConnectionSocket(int descriptor) noexcept : descriptor_(descriptor) {}
    ~ConnectionSocket() { close(); }
    ConnectionSocket(ConnectionSocket&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    ConnectionSocket& operator=(ConnectionSocket&&) = delete;

    int native_handle() const noexcept { return descriptor_; }

    // What the event loop reported (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    void reported(std::uint32_t events) noexcept;
    // A read may find something: nothing says the socket is empty.
    bool readable() const noexcept { return readable_; }
    // A write may take something: the last one did not find the socket full.
    bool writable() const noexcept { return writable_; }
    // Something changed what a read returns (its low-water mark, for one): the next read tries.
    void try_reading() noexcept { readable_ = true; }
    // The socket was just put in the event loop's set, which reports at once what is there
    // already: no read needs to try before that report.
    void newly_watched() noexcept { readable_ = false; }

    // Reads what is there, up to `space`: the bytes read, or 0 and `ec` set to would_block
    // (nothing there; now wait for a report), peer_ended or the socket's error.
    std::size_t receive(boost::asio::mutable_buffer space, boost::system::error_code& ec) noexcept;
    // Writes what the socket takes of `pieces` at once: the bytes written, or 0 and `ec` set to
    // would_block (full; now wait for a report) or the socket's error.
    std::size_t send(std::span<const iovec> pieces, boost::system::error_code& ec) noexcept;

    // Bytes that have arrived and are not read yet (0 on any failure, with `ec` set).
    std::size_t available(boost::system::error_code& ec) const noexcept;
    void shutdown_send(boost::system::error_code& ec) noexcept;
    void set_no_delay(boost::system::error_code& ec) noexcept;
    // How many bytes must be there before the event loop reports the socket readable.
    void set_receive_low_watermark(int bytes, boost::system::error_code& ec) noexcept;
    void close() noexcept;

private:
    int descriptor_;
    bool readable_ = true;
    bool writable_ = true;
    bool peer_ended_ = false;  // reads no longer wait: they return the rest, then the end
};

}  // namespace web::detail
