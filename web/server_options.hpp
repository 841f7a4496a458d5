#pragma once
// What a server is told at its making: where it listens, what it calls itself, the limits a
// client meets, and how many threads it runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace web {

class RequestGate;

struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;       // request line and header block; 431 beyond
    std::size_t body_bytes = 64 * 1024 * 1024;  // request body; 413 beyond
    std::size_t max_connections = 10000;        // further connections are answered 503
    // The memory of all request bodies being received or handled at once. A body takes its
    // bytes from it as they arrive; one that finds no room is answered 503.
    std::size_t body_budget_bytes = std::size_t{1} << 30;
    // Bodies up to this size are decoded where the connection runs; larger ones, whatever
    // their route, on the worker pool, so that they never hold up other connections.
    std::size_t in_place_body_bytes = 16 * 1024;
    // From the end of the previous answer (or the connection's opening) to a complete header
    // block: covers idle keep-alive connections and slow or silent clients alike.
    std::chrono::seconds header_timeout{30};
    // A kept connection whose next request has not begun this long after its answer gives back
    // the memory of that answer (its read buffer and parser go back as soon as it waits): an
    // idle connection costs its session and socket.
    std::chrono::milliseconds idle_shrink_after{1000};
    // For the body: no byte of it for this long ends the connection; and once the grace has
    // passed, neither may it have come slower on average than the minimum rate since it began
    // (0: no minimum). A body trickled to keep its connection and its share of the body budget
    // is cut after the grace; an honest slow link (a 2G modem sends 5 KB/s) is not.
    std::chrono::seconds body_timeout{30};
    std::chrono::milliseconds body_rate_grace{10000};
    std::size_t min_body_rate = 1024;  // bytes a second
    std::chrono::seconds write_timeout{30};
    // How long a stop waits for answers still in progress.
    std::chrono::seconds shutdown_grace{5};
    // How long a connection that waits for a request is kept open once a stop has begun: a
    // request on its way (a proxy may just have picked the connection) is still answered, with
    // Connection: close, instead of crossing the connection's close.
    std::chrono::milliseconds idle_close_on_stop{500};
};

struct ServerOptions {
    std::string address = "0.0.0.0";
    unsigned short port = 0;  // 0: an ephemeral port (tests)
    std::string server_name;  // the Server header of every response
    ServerLimits limits;
    unsigned io_threads = 0;      // 0: one per hardware thread
    unsigned worker_threads = 0;  // 0: one per hardware thread
    // Run on the worker pool once it has had nothing to do for `workers_idle_after` after some
    // work: once per quiet spell, a moment for housekeeping that would otherwise slow the
    // blocking handlers down. Nothing runs when it is empty.
    std::function<void()> on_workers_idle;
    std::chrono::milliseconds workers_idle_after{1000};
    // What new requests wait for (see web/request_gate.hpp); none when null. It must outlive
    // the server.
    const RequestGate* request_gate = nullptr;
    // Run by every I/O thread around each turn of its event loop (what the thread does with
    // the reports of one wait): the work of many connections' requests between them, so that
    // what each produces may leave in one step. Both or neither.
    std::function<void()> before_turn;
    std::function<void()> after_turn;
    // Run by the I/O thread before each answer leaves: what the turn holds back of the exchange
    // goes out here, so that a client that has its answer never finds it missing.
    std::function<void()> before_answer;
};

}  // namespace web
