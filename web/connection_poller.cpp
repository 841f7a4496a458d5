#include "web/connection_poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>
#include <string_view>

#include "web/standard_error.hpp"

namespace web::detail {
namespace {

int make_set() {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(),
                                          "cannot make the connections' epoll set");
    }
    return set;
}

// Reports taken from the set at once, and in one turn of the context, at most. A turn of 32
// reports of busy keep-alive connections is about 0.4 ms of work (1.6 ms of metrics scrapes):
// what waits for the turn to end (a connection just accepted, an answer back from the worker
// pool, a deadline) waits no longer, while under load the turn still spares the context most
// of its own waits.
constexpr int batch = 32;
constexpr int per_turn = 32;

void report_set_failure(const boost::system::error_code& ec) {
    const std::string why = ec.message();
    write_to_stderr({"the connections' epoll set failed: ", why, "\n"});
}

}  // namespace

ConnectionPoller::ConnectionPoller(boost::asio::io_context& context) : set_(context, make_set()) {}

ConnectionPoller::Token ConnectionPoller::watch(int descriptor, Watcher& watcher,
                                                boost::system::error_code& ec) {
    ec = {};
    if (free_slots_.empty()) {
        slots_.emplace_back();
        // Never less room than slots: giving one back (closed) cannot fail.
        free_slots_.reserve(slots_.size());
        free_slots_.push_back(static_cast<Token>(slots_.size() - 1));
    }
    const Token token = free_slots_.back();
    Slot& slot = slots_[token];
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (std::uint64_t{slot.generation} << 32) | token;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
        ec = {errno, boost::system::system_category()};
        return none;
    }
    free_slots_.pop_back();
    slot.watcher = &watcher;
    ++watched_;
    if (!armed_) arm();
    return token;
}

void ConnectionPoller::closed(Token token) noexcept {
    if (token >= slots_.size() || slots_[token].watcher == nullptr) return;
    Slot& slot = slots_[token];
    slot.watcher = nullptr;
    ++slot.generation;
    free_slots_.push_back(token);
    --watched_;
    // Nothing left to watch: the pending wait must not keep the context running.
    if (watched_ == 0 && armed_) {
        boost::system::error_code ignored;
        set_.cancel(ignored);
    }
}

void ConnectionPoller::arm() {
    set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [this](const boost::system::error_code& ec) {
                        armed_ = false;
                        if (!ec) {
                            run_reports();
                        } else if (ec != boost::asio::error::operation_aborted) {
                            // The set itself failed: waiting again would only spin.
                            report_set_failure(ec);
                            return;
                        }
                        if (watched_ != 0 && !armed_) arm();
                    });
    armed_ = true;
}

// A watcher reported to may close its own descriptor, never another's, and no descriptor is
// added while the reports run.
//
// Reports that arrive while a batch runs are taken before the wait is armed again: under load,
// one wait of the context serves many batches. The reports taken in one turn are bounded, so
// that the context's other handlers (deadlines, answers from the worker pool) get their turn.
void ConnectionPoller::run_reports() {
    epoll_event events[batch];
    for (int taken = 0; taken < per_turn;) {
        const int n =
            ::epoll_wait(set_.native_handle(), events, std::min(batch, per_turn - taken), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) report(events[i].data.u64, events[i].events);
        taken += n;
    }
}

void ConnectionPoller::report(std::uint64_t data, std::uint32_t events) noexcept {
    const auto token = static_cast<Token>(data & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(data >> 32);
    if (token >= slots_.size()) return;
    const Slot& slot = slots_[token];
    if (slot.watcher != nullptr && slot.generation == generation) slot.watcher->on_events(events);
}

}  // namespace web::detail
