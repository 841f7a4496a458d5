#pragma once
// An answer on its way out: its head and body, and how much of them the socket has taken.
// Written with one gathering write per attempt; the head keeps its memory from one answer to
// the next while the connection is busy.

#include <sys/uio.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "web/connection_socket.hpp"

namespace web::detail {

class AnswerBuffer {
public:
    std::string& head() noexcept { return head_; }
    std::string& body() noexcept { return body_; }
    std::size_t size() const noexcept { return head_.size() + body_.size(); }

    // What follows is written from its beginning.
    void rewind() noexcept { written_ = 0; }
    // Writes what the socket takes: true once all of it is out; false when the socket is full
    // (`ec` is would_block) or failed (`ec` says why).
    bool write_to(ConnectionSocket& socket, boost::system::error_code& ec) noexcept {
        ec = {};
        while (written_ < size()) {
            std::array<iovec, 2> pieces{};
            std::size_t count = 0;
            if (written_ < head_.size()) {
                pieces[count++] = {head_.data() + written_, head_.size() - written_};
            }
            const std::size_t body_from = written_ > head_.size() ? written_ - head_.size() : 0;
            if (body_from < body_.size()) {
                pieces[count++] = {body_.data() + body_from, body_.size() - body_from};
            }
            const std::size_t n = socket.send(std::span(pieces.data(), count), ec);
            if (ec) return false;
            written_ += n;
        }
        return true;
    }
    // The body's memory goes as soon as it is out; the head's is kept for the next answer.
    void drop_body() noexcept { std::string().swap(body_); }
    // Gives back all of it (assigning an empty string would keep the memory).
    void shrink() noexcept {
        std::string().swap(head_);
        drop_body();
    }

private:
    std::string head_;  // the answer's status line and headers
    std::string body_;
    std::size_t written_ = 0;  // of head_ and body_
};

}  // namespace web::detail
