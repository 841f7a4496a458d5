#include "web/connection_poller.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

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

// Reports taken from the set at once, and in one turn of the context (about 5 ms of health
// checks), at most.
constexpr int batch = 256;
constexpr int per_turn = 512;

}  // namespace

ConnectionPoller::ConnectionPoller(boost::asio::io_context& context) : set_(context, make_set()) {}

void ConnectionPoller::watch(int descriptor, Watcher& watcher, boost::system::error_code& ec) {
    ec = {};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watcher;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
        ec = {errno, boost::system::system_category()};
        return;
    }
    ++watched_;
    if (!armed_) arm();
}

void ConnectionPoller::closed() noexcept {
    if (watched_ != 0) --watched_;
    // Nothing left to watch: the pending wait must not keep the context running.
    if (watched_ == 0 && armed_) {
        boost::system::error_code ignored;
        set_.cancel(ignored);
    }
}

void ConnectionPoller::arm() {
    armed_ = true;
    set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [this](const boost::system::error_code& ec) {
                        armed_ = false;
                        if (!ec) run_reports();
                        if (watched_ != 0 && !armed_ && ec != boost::asio::error::bad_descriptor) {
                            arm();
                        }
                    });
}

// A watcher reported to may close its own descriptor, never another's, and no descriptor is
// added while the reports run: a batch's watchers all live until their turn.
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
        for (int i = 0; i < n; ++i) {
            static_cast<Watcher*>(events[i].data.ptr)->on_events(events[i].events);
        }
        taken += n;
    }
}

}  // namespace web::detail
