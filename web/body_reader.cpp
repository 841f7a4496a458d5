#include "web/body_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <new>
#include <stdexcept>
#include <string_view>

#include "web/framing.hpp"

namespace web::detail {
namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Runs `take`, which allocates: false, and nothing thrown, when the process has no memory for it.
template <class Take>
bool memory_for(Take take) {
    try {
        take();
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace

bool BodyReader::reserve(RequestParser& parser) {
    lease_ = BodyLease(budget_);
    auto announced = parser.content_length();
    if (!announced) return true;
    // Room for what the header's read brought along, nothing more: a header alone costs the
    // budget nothing, however long a body it announces.
    return make_room(parser.get().body(), std::min<std::size_t>(*announced, buffer_.size()));
}

void BodyReader::begin(RequestParser& parser) {
    got_ = 0;
    bytes_read_ = 0;
    if (!parser.content_length()) {
        chunk_watch_ = ChunkWatch{&parser.get().body()};
        parser.on_chunk_header(chunk_watch_);
        return;
    }
    // What the header's read brought along comes first (reserve() made room for it), then the
    // socket's bytes.
    got_ = std::min<std::size_t>(*parser.content_length(), buffer_.size());
    parser.get().body().append(static_cast<const char*>(buffer_.data().data()), got_);
    buffer_.consume(got_);
}

std::optional<BodyEnd> BodyReader::step(RequestParser& parser) {
    return parser.content_length() ? step_known(parser) : step_chunked(parser);
}

std::optional<BodyEnd> BodyReader::step_known(RequestParser& parser) {
    std::string& body = parser.get().body();
    const auto length = static_cast<std::size_t>(*parser.content_length());
    for (std::size_t read = 0;;) {
        if (got_ == length) return finish({});
        const std::size_t in_place = std::min(length, first_room);
        if (!stage_ && got_ < in_place) {
            // In place, the body takes room only for bytes that came: they are read into the
            // connection's read buffer first (a readable socket may still have nothing), then
            // the room grows (first_step, then doubling) and takes them.
            const std::size_t missing = in_place - got_;
            set_receive_mark(missing >= mark_worth ? std::min(missing, wake_after) : 1);
            if (!socket_.readable() || read >= step_bytes) return std::nullopt;
            // (begin() took every byte the header's read brought: the read buffer is empty.)
            boost::beast::error_code ec;
            const std::size_t n = socket_.receive(
                buffer_.prepare(std::min(missing, buffer_.max_size() - buffer_.size())), ec);
            if (would_block(ec)) return std::nullopt;
            if (ec == peer_ended) ec = http::error::partial_message;
            bytes_read_ += n;
            if (metrics_) metrics_->received(n);
            buffer_.commit(n);
            if (const std::size_t arrived = buffer_.size(); arrived != 0) {
                const std::size_t room =
                    std::min(in_place, std::max({got_ + arrived, 2 * got_, first_step}));
                if (!make_room(body, room)) return BodyEnd{{}, true};
                body.append(static_cast<const char*>(buffer_.data().data()), arrived);
                buffer_.consume(arrived);
                got_ += arrived;
                read += arrived;
            }
            if (ec) return finish(ec);
            continue;
        }
        // Past what is read in place, through the staging block.
        if (!stage_ && !start_staging(body, length)) return BodyEnd{{}, true};
        const std::size_t missing = std::min(length - got_, stage_size);
        set_receive_mark(missing >= mark_worth ? std::min(missing, wake_after) : 1);
        if (!socket_.readable() || read >= step_bytes) return std::nullopt;
        boost::beast::error_code ec;
        const std::size_t n = socket_.receive(net::buffer(stage_.get(), missing), ec);
        if (would_block(ec)) return std::nullopt;
        if (ec == peer_ended) ec = http::error::partial_message;
        bytes_read_ += n;
        if (metrics_) metrics_->received(n);
        if (n != 0) body.append(stage_.get(), n);
        if (ec) return finish(ec);
        got_ += n;
        read += n;
        if (!lease_.grow_to(got_ + stage_size)) return BodyEnd{{}, true};
    }
}

std::optional<BodyEnd> BodyReader::step_chunked(RequestParser& parser) {
    for (std::size_t read = 0;;) {
        // At a chunk boundary the framing is looked at first (chunk_framing).
        const ChunkFraming framing =
            buffer_.size() == 0 || parser.get().body().size() != chunk_watch_.end
                ? ChunkFraming::proceed
                : chunk_framing({static_cast<const char*>(buffer_.data().data()), buffer_.size()},
                                chunk_watch_.after_data, chunk_watch_.checked);
        if (framing == ChunkFraming::bare_line_feed) return finish(http::error::bad_line_ending);
        if (buffer_.size() != 0 && framing == ChunkFraming::proceed) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != http::error::need_more) return finish(ec);
            std::string& body = parser.get().body();
            if (used != 0) chunk_watch_.checked = 0;
            if (!lease_.grow_to(std::min(body.capacity(), body.size() + read_size)) ||
                (body.size() >= first_room && !reserve_most(body))) {
                return BodyEnd{{}, true};
            }
            if (parser.is_done()) return finish({});
            // A piece was taken whole: the next one may be buffered already.
            if (!ec && used != 0) continue;
        }
        const std::size_t room = std::min(read_size, buffer_.max_size() - buffer_.size());
        if (room == 0) return finish(http::error::buffer_overflow);
        if (!socket_.readable() || read >= step_bytes) return std::nullopt;
        boost::beast::error_code ec;
        const std::size_t n = socket_.receive(buffer_.prepare(room), ec);
        if (would_block(ec)) return std::nullopt;
        if (ec == peer_ended) return finish(http::error::partial_message);
        if (ec) return finish(ec);
        buffer_.commit(n);
        read += n;
        bytes_read_ += n;
        if (metrics_) metrics_->received(n);
    }
}

BodyEnd BodyReader::finish(boost::beast::error_code ec) {
    set_receive_mark(1);
    stage_.reset();
    return BodyEnd{ec, false};
}

// Grows the body to `bytes` within the budget and the memory the process can have.
// Capacity only: bytes are appended as they arrive, and never cleared first.
bool BodyReader::make_room(std::string& body, std::size_t bytes) {
    return lease_.grow_to(bytes) &&
           (body.capacity() >= bytes || memory_for([&] { body.reserve(bytes); }));
}

// The body's string keeps what arrived and takes capacity for the whole announced length; the
// budget is charged for what arrived and the staging block, never for the capacity not yet
// filled, which costs no memory until bytes land in it.
bool BodyReader::start_staging(std::string& body, std::size_t length) {
    return lease_.grow_to(body.size() + stage_size) && memory_for([&] {
               body.reserve(length);
               stage_ = std::make_unique_for_overwrite<char[]>(stage_size);
           });
}

// Room for the largest body the parser takes, reserved once; the parser refuses anything longer.
bool BodyReader::reserve_most(std::string& body) {
    return body.capacity() >= most_ || memory_for([&] { body.reserve(most_); });
}

void BodyReader::set_receive_mark(std::size_t bytes) {
    if (bytes == receive_mark_) return;
    boost::beast::error_code ec;
    socket_.set_receive_low_watermark(static_cast<int>(bytes), ec);
    receive_mark_ = ec ? 0 : bytes;
}

}  // namespace web::detail
