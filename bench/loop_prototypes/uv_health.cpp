// Prototype for the event-loop decision (docs/decisions/event-loop.md): the health answer on
// one libuv loop, shaped as the service's connection layer would be on it. Each connection
// reads into a buffer of its own, answers every complete request of what it read (pipelining),
// writes with uv_try_write first (uv_write only for what the socket did not take), and has one
// timer for its idle time-out, moved on by each request. Not part of the service.
//
//   uv_health PORT

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view answer =
    "HTTP/1.1 200 OK\r\nServer: prototype\r\nContent-Type: application/json\r\n"
    "Content-Length: 38\r\n\r\n{\"message\":\"im ok\",\"result\":\"status\"}\n";
constexpr std::size_t buffer_size = 16 * 1024;
constexpr std::uint64_t idle_ms = 30000;

struct Connection {
    uv_tcp_t tcp;
    uv_timer_t idle;
    char buffer[buffer_size];
    std::size_t held = 0;
    int closing = 0;
};

void closed(uv_handle_t* handle) {
    auto* c = static_cast<Connection*>(handle->data);
    if (++c->closing == 2) delete c;
}

void close_connection(Connection* c) {
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&c->tcp))) return;
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->idle), closed);
}

void on_idle(uv_timer_t* timer) { close_connection(static_cast<Connection*>(timer->data)); }

void on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
    auto* c = static_cast<Connection*>(handle->data);
    *buf = uv_buf_init(c->buffer + c->held, static_cast<unsigned>(buffer_size - c->held));
}

void on_written(uv_write_t* request, int) { delete request; }

void send_answers(Connection* c, int count) {
    static char many[answer.size() * 64];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 64; ++i) std::memcpy(many + i * answer.size(), answer.data(), answer.size());
        made = true;
    }
    while (count > 0) {
        const int now = count < 64 ? count : 64;
        uv_buf_t buf = uv_buf_init(many, static_cast<unsigned>(answer.size() * now));
        const int taken = uv_try_write(reinterpret_cast<uv_stream_t*>(&c->tcp), &buf, 1);
        if (taken < static_cast<int>(buf.len)) {
            const int skip = taken > 0 ? taken : 0;
            buf = uv_buf_init(many + skip, buf.len - skip);
            auto* request = new uv_write_t;
            uv_write(request, reinterpret_cast<uv_stream_t*>(&c->tcp), &buf, 1, on_written);
        }
        count -= now;
    }
}

void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* c = static_cast<Connection*>(stream->data);
    if (n < 0) return close_connection(c);
    c->held += static_cast<std::size_t>(n);
    int complete = 0;
    std::size_t used = 0;
    bool close_after = false;
    const std::string_view held(c->buffer, c->held);
    for (std::size_t end; (end = held.find("\r\n\r\n", used)) != std::string_view::npos;) {
        close_after = held.substr(used, end - used).find("Connection: close") != std::string_view::npos;
        used = end + 4;
        ++complete;
    }
    std::memmove(c->buffer, c->buffer + used, c->held - used);
    c->held -= used;
    if (c->held == buffer_size) return close_connection(c);
    if (complete > 0) {
        send_answers(c, complete);
        // A pending uv_write still goes out: libuv closes the handle once it is done.
        if (close_after) return close_connection(c);
        uv_timer_start(&c->idle, on_idle, idle_ms, 0);
    }
}

void on_connection(uv_stream_t* server, int status) {
    if (status < 0) return;
    auto* c = new Connection;
    uv_tcp_init(server->loop, &c->tcp);
    uv_timer_init(server->loop, &c->idle);
    c->tcp.data = c;
    c->idle.data = c;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) return close_connection(c);
    uv_timer_start(&c->idle, on_idle, idle_ms, 0);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 4585;
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in address{};
    uv_ip4_addr("0.0.0.0", port, &address);
    uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0);
    if (uv_listen(reinterpret_cast<uv_stream_t*>(&server), 4096, on_connection) != 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    return uv_run(loop, UV_RUN_DEFAULT);
}
