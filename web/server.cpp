#include "web/server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <system_error>
#include <thread>

#include "web/connection_poller.hpp"
#include "web/error_page.hpp"
#include "web/response_head.hpp"
#include "web/session.hpp"
#include "web/standard_error.hpp"

namespace web {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

unsigned or_hardware(unsigned wanted) {
    if (wanted != 0) return wanted;
    return std::max(1u, std::thread::hardware_concurrency());
}


}  // namespace

// The listener's own part: the acceptor and the I/O threads, and the stop that ends them.
// Who is connected, the worker pool and the sessions themselves are pieces of their own.
//
// The listening socket is watched by the first I/O thread's poller, like a connection: a report
// of new connections takes all of them that are waiting, each then made on an I/O thread in
// turn.
struct Server::State final : detail::ConnectionPoller::Watcher {
    State(const Application& application, ServerOptions server_options)
        : app_(application),
          options_(std::move(server_options)),
          budget_(options_.limits.body_budget_bytes),
          connections_([this] { net::post(grace_.get_executor(), [this] { grace_.cancel(); }); }),
          contexts_(make_contexts(or_hardware(options_.io_threads))),
          acceptor_(*contexts_.front()),
          accept_retry_(*contexts_.front()),
          grace_(*contexts_.front()),
          workers_(or_hardware(options_.worker_threads), contexts_.front()->get_executor(),
                   options_.workers_idle_after, options_.on_workers_idle) {
        for (auto& context : contexts_) {
            guards_.push_back(net::make_work_guard(*context));
            pollers_.push_back(std::make_unique<detail::ConnectionPoller>(*context));
            gates_.push_back(
                std::make_unique<detail::GateQueue>(options_.request_gate, *context));
        }
    }

    // One I/O context per I/O thread, each run by that thread alone: a connection lives on one
    // of them for its whole life, so its handlers never race and need no strand, and the
    // contexts share no locks.
    static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned count) {
        std::vector<std::unique_ptr<net::io_context>> made;
        for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<net::io_context>(1));
        return made;
    }

    ~State() {
        workers_.join();
        // Sessions still queued in the contexts are destroyed with them, in no set order:
        // from here on they must not post to a context that may be gone already. Those still
        // open end here.
        connections_.tear_down();
        stop_listening();
        if (spare_descriptor_ >= 0) ::close(spare_descriptor_);
    }

    void start_accepting() {
        if (listener_ < 0) return;
        boost::system::error_code ec;
        listener_watch_ = pollers_.front()->watch(listener_, *this, ec);
        if (ec) {
            const std::string why = ec.message();
            write_to_stderr({"cannot watch the listening socket: ", why, "\n"});
            return stop_listening();
        }
        accept_waiting();
    }

    void on_events(std::uint32_t) noexcept override {
        // A round already due takes these connections too.
        if (accept_due_) return;
        try {
            accept_waiting();
        } catch (const std::exception& failure) {
            // Written without a string of its own: the failure may be the want of memory.
            write_to_stderr({"accepting failed: ", failure.what(), "\n"});
        }
    }

    // Takes the connections waiting. A long queue of them is taken in rounds, so that the
    // connections this thread serves get their turn in between.
    void accept_waiting() {
        for (int round = 0; round < accept_round && listener_ >= 0; ++round) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            // The peer's address comes with the accept itself: no call asks for it afterwards.
            const int accepted = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address),
                                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return after_failed_accept({errno, boost::system::system_category()});
            }
            detail::ConnectionSocket socket(accepted);
            if (auto* metrics = app_.metrics()) metrics->connection_accepted();
            // Connections on their way to their thread count too.
            if (connections_.size() + starting_.load(std::memory_order_relaxed) >=
                options_.limits.max_connections) {
                turn_away(accepted, Metrics::Refusal::connection_limit, false);
                continue;
            }
            tcp::endpoint peer;
            if (length <= peer.capacity()) {
                std::memcpy(peer.data(), &address, length);
                peer.resize(length);
            }
            const std::size_t home = next_context_;
            next_context_ = (next_context_ + 1) % contexts_.size();
            // Made on its own thread, so that it is only ever touched there.
            starting_.fetch_add(1, std::memory_order_relaxed);
            net::post(*contexts_[home], [this, home, socket = std::move(socket), peer]() mutable {
                struct Started {
                    std::atomic<std::size_t>& starting;
                    ~Started() { starting.fetch_sub(1, std::memory_order_relaxed); }
                } started{starting_};
                // In connection memory, with the other parts that live as long as it.
                const detail::ConnectionAllocator<detail::Session> memory;
                std::allocate_shared<detail::Session>(memory, std::move(socket), peer,
                                                      session_context_, *pollers_[home],
                                                      *gates_[home],
                                                      contexts_[home]->get_executor())
                    ->start();
            });
        }
        accept_soon();
    }

    // Another round, once the first I/O thread's other handlers have had their turn.
    void accept_soon() {
        if (listener_ < 0 || accept_due_) return;
        net::post(*contexts_.front(), [this] {
            accept_due_ = false;
            accept_waiting();
        });
        accept_due_ = true;
    }

    void stop_listening() {
        if (listener_ < 0) return;
        ::close(listener_);
        listener_ = -1;
        pollers_.front()->closed(std::exchange(listener_watch_, detail::ConnectionPoller::none));
    }

    // Out of descriptors, a waiting connection would hang in the backlog until one frees up:
    // the spare descriptor makes room to take it and answer it at once. Otherwise (out of
    // memory, or the spare is gone) wait a moment for connections to end instead of spinning.
    void after_failed_accept(const boost::system::error_code& ec) {
        if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && spare_descriptor_ >= 0) {
            ::close(spare_descriptor_);
            int waiting = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (waiting >= 0) {
                if (auto* metrics = app_.metrics()) metrics->connection_accepted();
                turn_away(waiting, Metrics::Refusal::descriptors);
            }
            spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (waiting >= 0 && spare_descriptor_ >= 0) return accept_soon();
        }
        accept_retry_.expires_after(std::chrono::milliseconds(50));
        accept_retry_.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec) accept_waiting();
        });
    }

    // Answers 503 without waiting, as far as the socket takes it at once, and closes.
    // `closes`: the descriptor is closed here (otherwise its owner closes it).
    void turn_away(int descriptor, Metrics::Refusal reason, bool closes = true) {
        std::string answer, body;
        frame_answer(app_.error_answer(service_unavailable()), AnswerTo{}, options_.server_name,
                     answer, body);
        answer += body;
        auto sent = ::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (auto* metrics = app_.metrics()) {
            metrics->refused(reason);
            if (sent > 0) metrics->sent(static_cast<std::size_t>(sent));
        }
        ::shutdown(descriptor, SHUT_WR);
        if (closes) ::close(descriptor);
    }

    void begin_stop() {
        if (connections_.stopping()) return;
        stop_listening();
        accept_retry_.cancel();
        workers_.stop_watching();
        // Each context now runs only until its last connection has ended.
        for (auto& guard : guards_) guard.reset();
        if (!connections_.stop_all()) return;
        grace_.expires_after(options_.limits.shutdown_grace);
        grace_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            for (auto& context : contexts_) context->stop();
        });
    }

    // A failure that escapes a handler never ends the thread or the process. A connection ends
    // itself on a failure within its own work (Session::guarded); here it is only reported.
    static void run_context(net::io_context& context) {
        while (true) {
            try {
                context.run();
                return;
            } catch (const std::exception& failure) {
                write_to_stderr({"connection ended by a failure: ", failure.what(), "\n"});
            }
        }
    }

    const Application& app_;
    ServerOptions options_;
    BodyBudget budget_;
    // Declared before the I/O contexts: sessions still queued in them unregister themselves
    // when they are destroyed.
    detail::ConnectionRegistry connections_;
    // Outlives the contexts for the same reason; the pool it names is made further down.
    const detail::SessionContext session_context_{app_, options_, budget_, workers_, connections_};
    // Kept open to be given up when descriptors run out (see after_failed_accept).
    int spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    // One per context, destroyed before them.
    std::vector<std::unique_ptr<detail::ConnectionPoller>> pollers_;
    std::vector<std::unique_ptr<detail::GateQueue>> gates_;
    std::size_t next_context_ = 0;  // touched only on the acceptor's context
    // Opens, binds and listens; the listening socket is then the listener's own.
    tcp::acceptor acceptor_;
    int listener_ = -1;  // the listening socket, once listening and until the stop
    detail::ConnectionPoller::Token listener_watch_ = detail::ConnectionPoller::none;
    unsigned short port_ = 0;
    // Connections taken at once from the queue of those waiting, before the other handlers of
    // the first I/O thread get a turn.
    static constexpr int accept_round = 64;
    bool accept_due_ = false;  // a round is posted
    // Accepted, and not yet started on their own thread.
    std::atomic<std::size_t> starting_{0};
    net::steady_timer accept_retry_;
    net::steady_timer grace_;
    // Declared after the I/O contexts, so destroyed (joined) first, while the contexts it
    // posts back to live.
    detail::WorkerPool workers_;
};

Server::Server(const Application& app, ServerOptions options)
    : state_(std::make_unique<State>(app, std::move(options))) {}

Server::~Server() = default;

void Server::listen() {
    auto& s = *state_;
    try {
        tcp::endpoint endpoint(net::ip::make_address(s.options_.address), s.options_.port);
        s.acceptor_.open(endpoint.protocol());
        s.acceptor_.set_option(net::socket_base::reuse_address(true));
        s.acceptor_.bind(endpoint);
        s.acceptor_.listen(net::socket_base::max_listen_connections);
        s.acceptor_.non_blocking(true);
        s.port_ = s.acceptor_.local_endpoint().port();
        s.listener_ = s.acceptor_.release();
    } catch (const boost::system::system_error& failure) {
        boost::system::error_code ignored;
        s.acceptor_.close(ignored);
        throw std::system_error(
            failure.code().value(), std::system_category(),
            "cannot listen on " + s.options_.address + ":" + std::to_string(s.options_.port));
    }
}

unsigned short Server::port() const { return state_->port_; }

void Server::run() {
    auto& s = *state_;
    net::post(*s.contexts_.front(), [&s] { s.start_accepting(); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < s.contexts_.size(); ++i) {
        threads.emplace_back([&s, i] { State::run_context(*s.contexts_[i]); });
    }
    State::run_context(*s.contexts_.front());
    for (auto& thread : threads) thread.join();
}

void Server::stop() {
    auto& s = *state_;
    net::post(*s.contexts_.front(), [&s] { s.begin_stop(); });
}

}  // namespace web
