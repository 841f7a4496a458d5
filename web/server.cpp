#include "web/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "web/error_page.hpp"
#include "web/http_date.hpp"
#include "web/response_head.hpp"
#include "web/session.hpp"

namespace web {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

unsigned or_hardware(unsigned wanted) {
    if (wanted != 0) return wanted;
    return std::max(1u, std::thread::hardware_concurrency());
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

struct Server::State final : detail::SessionHost {
    State(const Application& application, ServerOptions server_options)
        : app_(application),
          options_(std::move(server_options)),
          budget_(options_.limits.body_budget_bytes),
          contexts(make_contexts(or_hardware(options_.io_threads))),
          acceptor(*contexts.front()),
          accept_retry(*contexts.front()),
          grace(*contexts.front()),
          workers_idle(*contexts.front()),
          pool(or_hardware(options_.worker_threads)) {
        for (auto& context : contexts) guards.push_back(net::make_work_guard(*context));
    }

    // One I/O context per I/O thread, each run by that thread alone: a connection lives on one
    // of them for its whole life, so its handlers never race and need no strand, and the
    // contexts share no locks.
    static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned count) {
        std::vector<std::unique_ptr<net::io_context>> made;
        for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<net::io_context>(1));
        return made;
    }

    ~State() override {
        pool.stop();
        pool.join();
        // Sessions still queued in the contexts are destroyed with them, in no set order:
        // from here on they must not post to a context that may be gone already.
        tearing_down = true;
        if (spare_descriptor >= 0) ::close(spare_descriptor);
    }

    const Application& app() const override { return app_; }
    const ServerOptions& options() const override { return options_; }
    net::thread_pool& workers() override { return pool; }
    BodyBudget& body_budget() override { return budget_; }

    void worker_job_started() override { busy_jobs.fetch_add(1, std::memory_order_relaxed); }

    void worker_job_finished() override {
        if (busy_jobs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (!options_.on_workers_idle) return;
        net::post(workers_idle.get_executor(), [this] { watch_for_quiet(); });
    }

    // Restarted whenever the pool runs dry: it fires only once a whole quiet spell has passed.
    void watch_for_quiet() {
        if (stopping()) return;
        workers_idle.expires_after(options_.workers_idle_after);
        workers_idle.async_wait([this](boost::system::error_code ec) {
            if (ec || stopping() || busy_jobs.load(std::memory_order_acquire) != 0) return;
            // On the idle pool itself: whatever it costs, it does not hold up a connection.
            net::post(pool, options_.on_workers_idle);
        });
    }
    bool stopping() const override { return stopping_.load(std::memory_order_relaxed); }

    void enlist(const std::shared_ptr<detail::Session>& session,
                detail::Executor executor) override {
        std::lock_guard lock(mutex);
        sessions.emplace(session.get(), Enlisted{session, executor});
    }

    void forget(detail::Session* session) override {
        std::lock_guard lock(mutex);
        sessions.erase(session);
        if (sessions.empty() && stopping() && !tearing_down) {
            net::post(grace.get_executor(), [this] { grace.cancel(); });
        }
    }

    std::size_t live_sessions() {
        std::lock_guard lock(mutex);
        return sessions.size();
    }

    void accept() {
        auto& context = *contexts[next_context];
        next_context = (next_context + 1) % contexts.size();
        acceptor.async_accept(
            context, [this, &context](boost::system::error_code ec, detail::Socket socket) {
                if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
                if (ec) return after_failed_accept(ec);
                if (auto* metrics = app_.metrics()) metrics->connection_accepted();
                if (live_sessions() >= options_.limits.max_connections) {
                    turn_away(socket.release(), Metrics::Refusal::connection_limit);
                } else {
                    // Made on its own thread, so that it is only ever touched there.
                    net::post(context, [this, socket = std::move(socket)]() mutable {
                        std::make_shared<detail::Session>(std::move(socket), *this)->start();
                    });
                }
                accept();
            });
    }

    // Out of descriptors, a waiting connection would hang in the backlog until one frees up:
    // the spare descriptor makes room to take it and answer it at once. Otherwise (out of
    // memory, or the spare is gone) wait a moment for connections to end instead of spinning.
    void after_failed_accept(const boost::system::error_code& ec) {
        if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && spare_descriptor >= 0) {
            ::close(spare_descriptor);
            int waiting =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (waiting >= 0) {
                if (auto* metrics = app_.metrics()) metrics->connection_accepted();
                turn_away(waiting, Metrics::Refusal::descriptors);
            }
            spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (waiting >= 0 && spare_descriptor >= 0) return accept();
        }
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec) accept();
        });
    }

    // Answers 503 without waiting, as far as the socket takes it at once, and closes.
    void turn_away(int descriptor, Metrics::Refusal reason) {
        Response response = error_response(service_unavailable());
        std::string answer;
        append_response_head(
            answer, response,
            Framing{11, false, response.body.size(), options_.server_name, http_date_now()});
        answer += response.body;
        auto sent = ::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (auto* metrics = app_.metrics()) {
            metrics->refused(reason);
            if (sent > 0) metrics->sent(static_cast<std::size_t>(sent));
        }
        ::shutdown(descriptor, SHUT_WR);
        ::close(descriptor);
    }

    void begin_stop() {
        if (stopping_.exchange(true)) return;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        accept_retry.cancel();
        workers_idle.cancel();
        // Each context now runs only until its last connection has ended.
        for (auto& guard : guards) guard.reset();
        std::lock_guard lock(mutex);
        for (auto& [raw, enlisted] : sessions) {
            // Told on its own thread; a connection that ends meanwhile is simply not found.
            net::post(enlisted.executor, [weak = enlisted.session] {
                if (auto session = weak.lock()) session->stop();
            });
        }
        if (sessions.empty()) return;
        grace.expires_after(options_.limits.shutdown_grace);
        grace.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            for (auto& context : contexts) context->stop();
        });
    }

    // A failure that escaped a connection's handler ends that connection (its handler, and
    // with it the connection's last hold, is gone), never the thread or the process.
    static void run_context(net::io_context& context) {
        while (true) {
            try {
                context.run();
                return;
            } catch (const std::exception& failure) {
                write_stderr(std::string("connection ended by a failure: ") + failure.what() +
                             "\n");
            }
        }
    }

    struct Enlisted {
        std::weak_ptr<detail::Session> session;
        detail::Executor executor;
    };

    const Application& app_;
    ServerOptions options_;
    BodyBudget budget_;
    // Declared before the I/O contexts: sessions still queued in them unregister themselves
    // when they are destroyed.
    std::mutex mutex;
    std::unordered_map<detail::Session*, Enlisted> sessions;
    std::atomic<bool> stopping_{false};
    bool tearing_down = false;  // set once no thread but the destroying one runs
    // Kept open to be given up when descriptors run out (see after_failed_accept).
    int spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::size_t next_context = 0;  // touched only on the acceptor's context
    tcp::acceptor acceptor;
    net::steady_timer accept_retry;
    net::steady_timer grace;
    net::steady_timer workers_idle;
    std::atomic<std::size_t> busy_jobs{0};
    // Declared last, so destroyed (joined) first, while the I/O context it posts back to lives.
    net::thread_pool pool;
};

Server::Server(const Application& app, ServerOptions options)
    : state_(std::make_unique<State>(app, std::move(options))) {}

Server::~Server() = default;

void Server::listen() {
    auto& s = *state_;
    try {
        tcp::endpoint endpoint(net::ip::make_address(s.options_.address), s.options_.port);
        s.acceptor.open(endpoint.protocol());
        s.acceptor.set_option(net::socket_base::reuse_address(true));
        s.acceptor.bind(endpoint);
        s.acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& failure) {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        throw std::system_error(
            failure.code().value(), std::system_category(),
            "cannot listen on " + s.options_.address + ":" + std::to_string(s.options_.port));
    }
}

unsigned short Server::port() const { return state_->acceptor.local_endpoint().port(); }

void Server::run() {
    auto& s = *state_;
    net::post(s.acceptor.get_executor(), [&s] { s.accept(); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < s.contexts.size(); ++i) {
        threads.emplace_back([&s, i] { State::run_context(*s.contexts[i]); });
    }
    State::run_context(*s.contexts.front());
    for (auto& thread : threads) thread.join();
}

void Server::stop() {
    auto& s = *state_;
    net::post(s.acceptor.get_executor(), [&s] { s.begin_stop(); });
}

}  // namespace web
