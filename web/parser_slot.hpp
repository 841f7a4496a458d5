#pragma once
// Where a connection's request parser lives: a block of connection memory. Requests that follow
// one another without a wait (pipelined) reuse the block of the last parser; a connection that
// waits for its next request gives the block back.

#include <new>

#include "web/connection_types.hpp"
#include "web/connection_memory.hpp"

namespace web::detail {

class ParserSlot {
public:
    ParserSlot() = default;
    ~ParserSlot() { give_back(); }
    ParserSlot(const ParserSlot&) = delete;
    ParserSlot& operator=(const ParserSlot&) = delete;

    explicit operator bool() const { return parser_ != nullptr; }
    RequestParser& operator*() const { return *parser_; }
    RequestParser* operator->() const { return parser_; }

    // A new parser, in place of the one there was. Throws std::bad_alloc when no block can be
    // had.
    RequestParser& make() {
        reset();
        if (block_ == nullptr) block_ = ConnectionAllocator<RequestParser>().allocate(1);
        parser_ = new (block_) RequestParser();
        return *parser_;
    }

    // No parser; its block is kept for the next one.
    void reset() noexcept {
        if (parser_ == nullptr) return;
        parser_->~RequestParser();
        parser_ = nullptr;
    }

    // No parser, and no block either.
    void give_back() noexcept {
        reset();
        if (block_ == nullptr) return;
        ConnectionAllocator<RequestParser>().deallocate(block_, 1);
        block_ = nullptr;
    }

    // A block is kept (for tests).
    bool holds_block() const { return block_ != nullptr; }

private:
    RequestParser* block_ = nullptr;   // memory for a parser, kept between requests
    RequestParser* parser_ = nullptr;  // the parser in it, when there is one
};

}  // namespace web::detail
