#include "web/server.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "web/acceptor.hpp"
#include "web/event_loop.hpp"
#include "web/listening_sockets.hpp"
#include "web/request_gate.hpp"
#include "web/request_handoff.hpp"
#include "web/worker_pool.hpp"

namespace web {

namespace {

unsigned or_hardware(unsigned wanted) {
    if (wanted != 0) return wanted;
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The listener's own part: the event loops and their threads, each with its listening socket,
// and the stop that ends them. Who is connected, the worker pool and the sessions themselves
// are pieces of their own.
//
// A connection lives on the loop that accepted it for its whole life, so its work never races
// and needs no lock, and the loops share none.
struct Server::State {
    State(const Application& application, ServerOptions server_options)
        : app_(application),
          options_(std::move(server_options)),
          budget_(options_.limits.body_budget_bytes),
          connections_([this] { loops_.front()->post([this] { grace_.cancel(); }); }),
          loops_(make_loops(or_hardware(options_.io_threads))),
          workers_(or_hardware(options_.worker_threads), *loops_.front(),
                   options_.workers_idle_after, options_.on_workers_idle),
          grace_(loops_.front()->timers(), this, [](void* state) noexcept {
              // Answers still in progress when the grace is over are not waited for.
              for (auto& loop : static_cast<State*>(state)->loops_) loop->stop();
          }) {
        for (auto& loop : loops_) {
            gates_.push_back(std::make_unique<detail::GateQueue>(options_.request_gate, *loop));
            if (options_.before_turn && options_.after_turn) {
                loop->around_turns(options_.before_turn, options_.after_turn);
            }
        }
    }

    static std::vector<std::unique_ptr<detail::EventLoop>> make_loops(unsigned count) {
        std::vector<std::unique_ptr<detail::EventLoop>> made;
        for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<detail::EventLoop>());
        return made;
    }

    ~State() {
        workers_.join();
        // From here on no loop runs again. Connections still open end here; those held by
        // tasks never run are destroyed with their loops.
        connections_.tear_down();
        acceptors_.clear();
    }

    // On the first loop's thread.
    void begin_stop() {
        if (connections_.stopping()) return;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            loops_[i]->post([this, i] {
                if (i < acceptors_.size()) acceptors_[i]->close();
            });
            // Each loop now runs only until its last connection has ended.
            loops_[i]->let_go();
        }
        workers_.stop_watching();
        if (!connections_.stop_all()) return;
        grace_.set(options_.limits.shutdown_grace);
    }

    const Application& app_;
    ServerOptions options_;
    BodyBudget budget_;
    // Declared before the loops: connections destroyed with them unregister themselves.
    detail::ConnectionRegistry connections_;
    std::vector<std::unique_ptr<detail::EventLoop>> loops_;
    std::vector<std::unique_ptr<detail::GateQueue>> gates_;  // one per loop
    // Declared after the loops, so destroyed (joined) first, while the loops it posts back to
    // live; the jobs it drops may hold connections, whose timers are the loops'.
    detail::WorkerPool workers_;
    const detail::SessionContext session_context_{app_, options_, budget_, workers_, connections_};
    detail::SpareDescriptor spare_;
    std::vector<std::unique_ptr<detail::Acceptor>> acceptors_;  // one per loop, once listening
    detail::Timer grace_;  // how long a stop waits for answers in progress
    unsigned short port_ = 0;
};

Server::Server(const Application& app, ServerOptions options)
    : state_(std::make_unique<State>(app, std::move(options))) {}

Server::~Server() = default;

void Server::listen() {
    auto& s = *state_;
    auto sockets = detail::listen_on(s.options_.address, s.options_.port,
                                     static_cast<unsigned>(s.loops_.size()));
    s.port_ = sockets.port;
    for (std::size_t i = 0; i < s.loops_.size(); ++i) {
        s.acceptors_.push_back(std::make_unique<detail::Acceptor>(
            sockets.descriptors[i], s.session_context_, s.spare_, *s.loops_[i], *s.gates_[i]));
    }
}

unsigned short Server::port() const { return state_->port_; }

void Server::run() {
    auto& s = *state_;
    for (std::size_t i = 0; i < s.acceptors_.size(); ++i) {
        s.loops_[i]->post([&s, i] { s.acceptors_[i]->start(); });
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < s.loops_.size(); ++i) {
        threads.emplace_back([&s, i] { s.loops_[i]->run(); });
    }
    s.loops_.front()->run();
    for (auto& thread : threads) thread.join();
}

void Server::stop() {
    auto& s = *state_;
    s.loops_.front()->post([&s] { s.begin_stop(); });
}

}  // namespace web
