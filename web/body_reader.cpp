#include "web/body_reader.hpp"

#include <new>
#include <stdexcept>

namespace web::detail {
namespace net = boost::asio;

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
    auto first = std::min<std::size_t>(*announced, std::max(first_room, buffer_.size()));
    return make_room(parser.get().body(), first);
}

// Grows the body to `bytes` within the budget and the memory the process can have.
bool BodyReader::make_room(std::string& body, std::size_t bytes) {
    return lease_.grow_to(bytes) && memory_for([&] { body.resize(bytes); });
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
    socket_.set_option(net::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
    receive_mark_ = ec ? 0 : bytes;
}

}  // namespace web::detail
