/*
 * Reads and writes a connection's descriptor without waiting, keeping flags that tell whether
 * another try is worth a system call. Event reports raise the flags in reported(); receive() and
 * send() lower them once the kernel has nothing to give or no room. Functions taking `ec` clear it
 * first, so after a call it speaks of that call alone.
 */
#include "web/connection_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace web::detail {
namespace {

// Call it right after the failing call, before anything else can overwrite errno.
boost::system::error_code last_error() noexcept {
    if (errno == EWOULDBLOCK) return make_error_code(boost::system::errc::operation_would_block);
    return {errno, boost::system::system_category()};
}

void set_int_option(int descriptor, int level, int name, int value,
                    boost::system::error_code& ec) noexcept {
    ec = {};
    if (::setsockopt(descriptor, level, name, &value, sizeof value) != 0) ec = last_error();
}

}  // namespace

void ConnectionSocket::reported(std::uint32_t events) noexcept {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_ended_ = true;
    // A hang-up or error also raises both flags, so that the next read or write runs and picks up
    // the outcome itself.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

std::size_t ConnectionSocket::receive(boost::asio::mutable_buffer space,
                                      boost::system::error_code& ec) noexcept {
    ec = {};
    // With no space, recv would return 0, which below means the peer's end.
    if (space.size() == 0) return 0;
    for (;;) {
        const ssize_t n = ::recv(descriptor_, space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            // 300 bytes into a space of 4096 lower the flag; a full 4096 may leave more behind, so
            // it stays up. After the peer's end it stays up too, since the read that returns 0 is
            // still to come.
            if (static_cast<std::size_t>(n) < space.size() && !peer_ended_) readable_ = false;
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = peer_ended;
        } else if (errno == EINTR) {
            continue;
        } else {
            ec = last_error();
            if (would_block(ec)) readable_ = false;
        }
        return 0;
    }
}

std::size_t ConnectionSocket::send(std::span<const iovec> pieces,
                                   boost::system::error_code& ec) noexcept {
    ec = {};
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed could raise SIGPIPE,
        // which ends the process by default.
        const ssize_t n = ::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // May be fewer bytes than `pieces` hold: the caller sends the rest.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec = last_error();
        if (would_block(ec)) writable_ = false;
        return 0;
    }
}

std::size_t ConnectionSocket::available(boost::system::error_code& ec) const noexcept {
    ec = {};
    int count = 0;
    if (::ioctl(descriptor_, FIONREAD, &count) != 0) {
        ec = last_error();
        return 0;
    }
    return static_cast<std::size_t>(count);
}

void ConnectionSocket::shutdown_send(boost::system::error_code& ec) noexcept {
    ec = {};
    if (::shutdown(descriptor_, SHUT_WR) != 0) ec = last_error();
}

void ConnectionSocket::set_no_delay(boost::system::error_code& ec) noexcept {
    set_int_option(descriptor_, IPPROTO_TCP, TCP_NODELAY, 1, ec);
}

void ConnectionSocket::set_receive_low_watermark(int bytes,
                                                 boost::system::error_code& ec) noexcept {
    set_int_option(descriptor_, SOL_SOCKET, SO_RCVLOWAT, bytes, ec);
    // A lower mark may make what is there enough: the event loop is told of no edge for that.
    readable_ = true;
}

void ConnectionSocket::close() noexcept {
    if (descriptor_ < 0) return;
    // Closing also takes the socket out of the event loop's set (it is never duplicated).
    ::close(descriptor_);
    // Makes a second close, such as the destructor's, do nothing instead of closing a reused
    // descriptor number.
    descriptor_ = -1;
}

}  // namespace web::detail
