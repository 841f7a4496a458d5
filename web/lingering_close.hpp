#pragma once
// Closing a socket with unread input makes the peer's stack reset the connection, which can
// destroy the answer just sent (a 413 while the client still uploads, for instance). A
// lingering close shuts down the sending side, then reads and drops what still arrives, up to
// a limit, until the peer closes its side too. How long it may take is the caller's deadline.

#include <cstddef>

#include "web/connection_types.hpp"
#include "web/connection_socket.hpp"
#include "web/metrics.hpp"

namespace web::detail {

class LingeringClose {
public:
    // `metrics` is null when nothing is counted.
    LingeringClose(ConnectionSocket& socket, ReadBuffer& buffer, Metrics* metrics)
        : socket_(socket), buffer_(buffer), metrics_(metrics) {}

    // Shuts down the sending side; what arrives from here on is dropped, up to `limit` bytes.
    // False when the shutdown itself failed.
    bool start(std::size_t limit);

    // Reads and drops what the socket has: true once the peer has ended, a read failed or the
    // limit is reached; false when the socket has nothing more for now, or when this call has
    // read its share (the socket is then still readable).
    bool drain();

    // A lingering close is under way (its time is not the request's to be counted).
    bool active() const { return left_ != 0; }

private:
    static constexpr std::size_t chunk = 16 * 1024;
    static constexpr std::size_t step_bytes = 1024 * 1024;

    ConnectionSocket& socket_;
    ReadBuffer& buffer_;
    Metrics* metrics_;
    std::size_t left_ = 0;  // how much more is read and dropped
};

}  // namespace web::detail
