/*
 * Ends a connection gently: start() must come first and sets the byte budget that the later
 * drain() calls use up.
 */
#include "web/lingering_close.hpp"


namespace web::detail {

bool LingeringClose::start(std::size_t limit) {
    boost::system::error_code ec;
    socket_.shutdown_send(ec);
    if (ec) return false;
    left_ = limit;
    return true;
}

bool LingeringClose::drain() {
    for (std::size_t read = 0; socket_.readable() && read < step_bytes;) {
        buffer_.clear();
        boost::system::error_code ec;
        const std::size_t n = socket_.receive(buffer_.prepare(chunk), ec);
        if (would_block(ec)) return false;
        if (metrics_) metrics_->received(n);
        // left_ keeps its value here, so active() does not change once draining has ended.
        if (ec || n >= left_) return true;
        left_ -= n;
        read += n;
    }
    return false;
}

}  // namespace web::detail
