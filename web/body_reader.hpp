#pragma once
// Reads a request's body into the parser's string once its header is in: a body of known
// length straight from the socket, a chunked one through the parser. The body's memory is
// charged to the body budget as it grows and follows the bytes that arrived, never the length
// the client announced.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/body_budget.hpp"
#include "web/connection_memory.hpp"
#include "web/connection_types.hpp"
#include "web/connection_socket.hpp"
#include "web/metrics.hpp"

namespace web::detail {

// How a body's reading ended.
struct BodyEnd {
    boost::beast::error_code error;  // none when the body is complete
    bool out_of_room = false;        // the budget, or the process, had no memory for it
};

class BodyReader {
public:
    // `metrics` is null when nothing is counted; `most` is the largest body the parser takes.
    BodyReader(ConnectionSocket& socket, ReadBuffer& buffer, BodyBudget& budget, Metrics* metrics,
               std::size_t most)
        : socket_(socket), buffer_(buffer), budget_(budget), metrics_(metrics), most_(most) {}

    // Opens the body's lease and, for a body of announced length, takes room for the bytes of
    // it that came with the header: done before the client is asked for the body. False when
    // there is no memory for them.
    bool reserve(RequestParser& parser);

    // Starts on the body once its header is in: a body of known length takes what the header's
    // read brought along.
    void begin(RequestParser& parser);
    // Reads what the socket has of the body, until it is complete or the read fails: then says
    // how it ended. Nothing, when the socket has nothing more for now (the step is taken again
    // once it has), or when the step has read its share of the thread's time and the socket
    // is still readable (the step is to be taken again soon).
    std::optional<BodyEnd> step(RequestParser& parser);

    // The body's bytes read from the socket so far.
    std::size_t bytes_read() const { return bytes_read_; }

    // The budget the body holds goes with the request it was read for.
    BodyLease take_lease() { return std::move(lease_); }
    void release() {
        lease_.release();
        stage_.reset();
    }

private:
    // A body of known length is read straight into its string up to `first_room`. A larger one
    // then gets its whole announced length reserved at once (capacity only: nothing is copied
    // again or zero-filled, and the pages are touched only as bytes arrive) and is filled
    // through a small staging block, whose bytes are appended as they come. Growing the string
    // step by step instead would copy and zero-fill tens of megabytes on the connection's
    // thread, holding up every other connection it serves.
    //
    // Each wake-up of the connection costs more than the bytes it brings, so the socket is told
    // to report readable only once a good part of what is still missing has arrived (the end of
    // the stream is reported at once whatever the mark). A small remainder is read as it comes.
    std::optional<BodyEnd> step_known(RequestParser& parser);

    // Chunked: the parser frames it, through a read buffer large enough to take it in big
    // steps, and appends to the body. The body's length is unknown, so once it passes
    // `first_room` it reserves the most a body may be (address space only, as for a body of
    // announced length): the string never doubles by copying what it holds. The budget is
    // charged for the bytes that arrived and the room of the next read.
    std::optional<BodyEnd> step_chunked(RequestParser& parser);

    BodyEnd finish(boost::beast::error_code ec);
    bool make_room(std::string& body, std::size_t bytes);
    bool start_staging(std::string& body, std::size_t length);
    bool reserve_most(std::string& body);
    void set_receive_mark(std::size_t bytes);

    // A body of announced length is read in place up to this size, its room taken as bytes
    // arrive (first_step, then doubling); a larger one then through a staging block of
    // `stage_size`.
    static constexpr std::size_t first_room = 256 * 1024;
    static constexpr std::size_t first_step = 16 * 1024;
    static constexpr std::size_t stage_size = 256 * 1024;
    // How much of a body still missing the connection waits for before it reads again, and
    // how much must be missing for that to be worth the system calls that move the mark.
    static constexpr std::size_t wake_after = 256 * 1024;
    static constexpr std::size_t mark_worth = 64 * 1024;
    // Read by one step at most: a fast upload must not hold up the other connections of its
    // thread for the whole of its body.
    static constexpr std::size_t step_bytes = 1024 * 1024;

    ConnectionSocket& socket_;
    ReadBuffer& buffer_;
    BodyBudget& budget_;
    Metrics* metrics_;
    std::size_t most_;
    BodyLease lease_;                // the budget the body being read holds
    std::unique_ptr<char[]> stage_;  // while a large body of known length is read
    std::size_t got_ = 0;            // of a body of known length, the bytes in hand
    std::size_t receive_mark_ = 1;   // the socket's receive low-water mark, in bytes
    std::size_t bytes_read_ = 0;     // of the body being read, from the socket

    // Of a chunked body: where the chunk being read ends in the body, told by the parser at each
    // chunk's header, so that the framing between chunks can be checked where the parser would
    // only wait (chunk_framing).
    struct ChunkWatch {
        const std::string* body = nullptr;
        std::size_t end = 0;      // the body's size once the current chunk's data are in
        bool after_data = false;  // a chunk has been read: its closing CRLF comes first
        std::size_t checked = 0;  // of the bytes pending at a boundary, the lines seen good
        void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) {
            end = body->size() + static_cast<std::size_t>(size);
            after_data = true;
            checked = 0;
        }
    };
    ChunkWatch chunk_watch_;
};

}  // namespace web::detail
