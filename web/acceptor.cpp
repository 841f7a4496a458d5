#include "web/acceptor.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "web/connection_memory.hpp"
#include "web/error_page.hpp"
#include "web/response_head.hpp"
#include "web/session.hpp"
#include "web/standard_error.hpp"

namespace web::detail {
namespace {

// Connections taken per report of the listener. It is watched level-triggered, so while more
// wait it is reported again on the next turn, after the loop's other work: one a turn costs no
// accept that finds the queue empty (one per connection otherwise), and a flood of new
// connections takes its place among the others instead of holding the thread.
constexpr int accept_round = 1;
// Out of memory, or out of descriptors with no spare left: the wait before accepting again.
constexpr std::chrono::milliseconds accept_retry{50};

}  // namespace

SpareDescriptor::SpareDescriptor() { open_it(); }
SpareDescriptor::~SpareDescriptor() { close_it(); }
void SpareDescriptor::open_it() { descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
int SpareDescriptor::accept(int listener, sockaddr_storage& address, socklen_t& length) {
    std::shared_lock lock(mutex_);
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void SpareDescriptor::close_it() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

Acceptor::Acceptor(int listener, const SessionContext& context, SpareDescriptor& spare,
                   EventLoop& loop, GateQueue& gates)
    : context_(context),
      spare_(spare),
      loop_(loop),
      gates_(gates),
      listener_(listener),
      retry_(loop.timers(), this, [](void* acceptor) noexcept {
          auto& self = *static_cast<Acceptor*>(acceptor);
          self.watch();
      }) {}

Acceptor::~Acceptor() { close(); }

void Acceptor::start() { watch(); }

// Level-triggered: a listener with connections left waiting is reported again.
void Acceptor::watch() {
    if (listener_ < 0 || watch_ != EventLoop::none) return;
    boost::system::error_code ec;
    watch_ = loop_.watch(listener_, EPOLLIN, *this, ec);
    if (ec) {
        const std::string why = ec.message();
        write_to_stderr({"cannot watch the listening socket: ", why, "\n"});
        close();
    }
}

void Acceptor::close() noexcept {
    retry_.cancel();
    if (listener_ < 0) return;
    ::close(listener_);
    listener_ = -1;
    loop_.closed(std::exchange(watch_, EventLoop::none));
}

void Acceptor::on_events(std::uint32_t) noexcept {
    try {
        accept_waiting();
    } catch (const std::exception& failure) {
        // Written without a string of its own: the failure may be the want of memory.
        write_to_stderr({"accepting failed: ", failure.what(), "\n"});
    }
}

void Acceptor::accept_waiting() {
    for (int taken = 0; taken < accept_round && listener_ >= 0;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The peer's address comes with the accept itself: no call asks for it afterwards.
        const int accepted = spare_.accept(listener_, address, length);
        if (accepted < 0) {
            // Gone before it was taken: the next one, if any, is taken now.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return after_failed_accept(errno);
        }
        ++taken;
        ConnectionSocket socket(accepted);
        Metrics* metrics = context_.app.metrics();
        if (metrics) metrics->connection_accepted();
        if (!context_.connections.admit(context_.options.limits.max_connections)) {
            turn_away(accepted, Metrics::Refusal::connection_limit, false);
            continue;
        }
        try {
            // In connection memory, with the other parts that live as long as it.
            const ConnectionAllocator<Session> memory;
            std::allocate_shared<Session>(memory, std::move(socket),
                                          PeerAddress::of(address, length), context_, loop_, gates_)
                ->start();
        } catch (...) {
            context_.connections.withdraw();
            throw;
        }
    }
}

// Out of descriptors, the spare makes room to take one waiting connection and answer it at
// once. Otherwise (out of memory, or the spare is gone) the listener rests a moment for
// connections to end, instead of being reported again at every turn.
void Acceptor::after_failed_accept(int error) {
    if (error == EMFILE || error == ENFILE) {
        int taken = -1;
        const bool spared = spare_.give_up_for([&] {
            taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (taken < 0) return;
            if (Metrics* metrics = context_.app.metrics()) metrics->connection_accepted();
            turn_away(taken, Metrics::Refusal::descriptors);
        });
        if (spared && taken >= 0) return;  // the next turn takes the next one
    }
    loop_.unwatch(listener_, std::exchange(watch_, EventLoop::none));
    retry_.set(accept_retry);
}

void Acceptor::turn_away(int descriptor, Metrics::Refusal reason, bool closes) {
    std::string answer, body;
    frame_answer(context_.app.error_answer(service_unavailable()), AnswerTo{},
                 context_.options.server_name, answer, body);
    answer += body;
    const auto sent = ::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (Metrics* metrics = context_.app.metrics()) {
        metrics->refused(reason);
        if (sent > 0) metrics->sent(static_cast<std::size_t>(sent));
    }
    ::shutdown(descriptor, SHUT_WR);
    if (closes) ::close(descriptor);
}

}  // namespace web::detail
