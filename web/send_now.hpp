#pragma once
// Sends what a socket takes at once, never waiting, whatever the socket's blocking mode: most
// answers fit the socket's send buffer whole, and sent so they need no wait on the socket and
// no trip through the scheduler for their completion.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>

namespace web::detail {

// The bytes sent, from the front of `buffers`; `ec` is would_block when the socket took none,
// or the socket's error.
template <std::size_t N>
std::size_t send_now(int socket, const std::array<boost::asio::const_buffer, N>& buffers,
                     boost::system::error_code& ec) {
    std::array<iovec, N> parts{};
    for (std::size_t i = 0; i < N; ++i) {
        parts[i].iov_base = const_cast<void*>(buffers[i].data());
        parts[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = N;
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ec = boost::asio::error::would_block;
        } else {
            ec = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
    }
}

}  // namespace web::detail
