#pragma once
// The HTTP/1.1 listener: accepts connections on one port, runs the sessions on a few I/O
// threads and hands blocking handlers to a separate worker pool.

#include <memory>

#include "web/application.hpp"
#include "web/server_options.hpp"

namespace web {

class Server {
public:
    Server(const Application& app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket; throws std::system_error when it cannot.
    void listen();
    // The port actually bound (after listen).
    unsigned short port() const;
    // Serves on this thread and the other I/O threads until stopped, then returns once every
    // connection is closed (or the shutdown grace has run out).
    void run();
    // Stops accepting, closes idle connections, lets answers in progress finish, and answers
    // requests that had already arrived (with Connection: close). Thread-safe.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace web
