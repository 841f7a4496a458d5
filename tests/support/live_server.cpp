/*
 * Hosts a real server on a background thread of the test process, swaps the console for one that
 * keeps its records, and talks to that server over blocking loopback sockets. A test starts a
 * server, connects a client to its port, sends raw bytes and reads parsed answers. Server threads
 * write console records under a mutex that the test's thread also takes to read them or wait for
 * more. Bytes received but not yet parsed stay with the client, so its reading calls can follow
 * one another on one connection.
 */
#include "support/live_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "shell/startup.hpp"

namespace testing_support {
namespace http = boost::beast::http;

web::ServerOptions LiveServer::options(web::ServerLimits limits, unsigned io_threads,
                                       unsigned worker_threads) {
    web::ServerOptions options = shell::server_options(0);
    options.limits = limits;
    options.io_threads = io_threads;
    options.worker_threads = worker_threads;
    return options;
}

LiveServer::LiveServer(const web::Application& app, web::ServerLimits limits, unsigned io_threads,
                       unsigned worker_threads)
    : LiveServer(app, options(limits, io_threads, worker_threads)) {}

LiveServer::LiveServer(const web::Application& app, web::ServerOptions server_options) {
    server_options.address = "127.0.0.1";
    server_options.port = 0;
    server_ = std::make_unique<web::Server>(app, std::move(server_options));
    server_->listen();
    // The port is read only after listen(), because port 0 leaves the choice to the system. The
    // thread starts last, when everything run() needs is in place.
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
}

LiveServer::~LiveServer() { stop(); }

void LiveServer::stop() {
    // Makes a second call harmless, as when a test stops the server itself and the destructor
    // follows. The join must come before the members go: destroying a joinable std::thread ends
    // the process.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::unique_ptr<LiveServer> serve_service(web::ServerLimits limits) {
    return std::make_unique<LiveServer>(shell::application(), limits);
}

CapturedConsole::CapturedConsole() : shared_(std::make_shared<Shared>()) {
    // The callback holds its own reference to the state rather than `this`, so a delivery that
    // outlasts this object still writes to live memory.
    auto shared = shared_;
    previous_ = console::install_console(console::Console(
        [shared](const console::Piece& piece) {
            // A delivery may hold several whole records (a batch), and a large one comes in
            // pieces, between which other threads' deliveries may come.
            std::lock_guard lock(shared->mutex);
            std::string& partial = shared->partial[std::this_thread::get_id()];
            std::size_t at = 0;
            // Each end is an offset just past a record. With text "ab\ncd\nef" and ends 3 and 6,
            // "ab\n" and "cd\n" are stored and "ef" waits for this thread's next piece.
            for (const std::size_t end : piece.record_ends) {
                partial.append(piece.text.substr(at, end - at));
                shared->records.push_back(std::move(partial));
                partial.clear();
                at = end;
            }
            partial.append(piece.text.substr(at));
            // `partial` refers into the map, so it must not be used after this erase.
            if (piece.last) shared->partial.erase(std::this_thread::get_id());
            if (!piece.record_ends.empty()) shared->written.notify_all();
        },
        [] { return std::chrono::system_clock::now(); }, [](std::time_t) { return 0L; }));
}

CapturedConsole::~CapturedConsole() { console::install_console(previous_); }

std::vector<std::string> CapturedConsole::records() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->records;
}

std::vector<std::string> CapturedConsole::messages() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
        // "\n[" timestamp "] " message "\n"
        auto close = record.find("] ");
        // The first "] " closes the timestamp, so a later one in the message survives. For "\n[t]
        // hi\n", close is 3 and the size 8, giving two characters from offset 5: "hi". The size
        // check keeps that subtraction from wrapping around.
        if (close == std::string::npos || record.size() < close + 3) {
            out.push_back(record);
            continue;
        }
        out.push_back(record.substr(close + 2, record.size() - close - 3));
    }
    return out;
}

bool CapturedConsole::wait_for(std::size_t count, int timeout_ms) const {
    return wait_until([count](const auto& records) { return records.size() >= count; }, timeout_ms);
}

bool CapturedConsole::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                 int timeout_ms) const {
    // `done` runs with the mutex held, so it must use the records it is given; calling records()
    // or messages() from it would deadlock.
    std::unique_lock lock(shared_->mutex);
    return shared_->written.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return done(shared_->records); });
}

Client::Client(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

std::string Client::peer() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
}

void Client::send(std::string_view raw) {
    boost::asio::write(socket_, boost::asio::buffer(raw.data(), raw.size()));
}

void Client::finish_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

namespace {

// Waits for input; false on time-out.
bool readable(int fd, int timeout_ms) {
    pollfd waiting{fd, POLLIN, 0};
    // poll also reports hang-ups and errors unasked, so a closed connection counts as readable and
    // recv then tells what happened.
    return ::poll(&waiting, 1, timeout_ms) > 0;
}

}  // namespace

Answer Client::read(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    // An answer to HEAD may state a Content-Length; without this the parser would wait for a body
    // that never comes.
    parser.skip(head);
    int fd = socket_.native_handle();
    while (true) {
        if (!pending_.empty()) {
            boost::beast::error_code ec;
            auto used = parser.put(boost::asio::buffer(pending_), ec);
            // Only what the parser took is dropped; bytes beyond this answer stay for the next
            // read.
            pending_.erase(0, used);
            if (ec && ec != http::error::need_more)
                throw std::runtime_error("bad answer: " + ec.message());
            if (parser.is_done()) break;
            // The parser may stop after the header with body bytes still pending. They are offered
            // again before waiting on the socket, which might have nothing more to deliver.
            if (used > 0 && !ec) continue;
        }
        // Only a guard against a hung test: a sanitized build on a loaded machine may take
        // many seconds over a multi-megabyte body.
        if (!readable(fd, 100000)) throw std::runtime_error("no answer within 100 s");
        char chunk[65536];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == ECONNRESET) reset_ = true;
        if (n <= 0) {
            if (!parser.got_some()) throw std::runtime_error("connection closed before an answer");
            boost::beast::error_code ec;
            // Ends a body that is delimited by the close of the connection; one cut short of its
            // Content-Length gives an error instead.
            parser.put_eof(ec);
            if (ec || !parser.is_done())
                throw std::runtime_error("connection closed before an answer");
            break;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    auto message = parser.release();
    Answer answer;
    answer.status = message.result_int();
    answer.reason = std::string(message.reason());
    answer.version = message.version();
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a name is repeated, the last value wins.
        answer.headers[name] = std::string(field.value());
    }
    answer.body = std::move(message.body());
    return answer;
}

bool Client::closed_by_server(int timeout_ms) {
    int fd = socket_.native_handle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 50 ms so that the deadline is checked between them. Data that arrives
        // meanwhile is kept for a later read.
        if (!readable(fd, 50)) continue;
        char chunk[4096];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == ECONNRESET) reset_ = true;
        if (n <= 0) return true;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

std::string Client::read_all(int timeout_ms) {
    // The result is ignored: on a time-out the caller gets whatever has arrived, including bytes
    // left over from earlier reads.
    closed_by_server(timeout_ms);
    return std::exchange(pending_, {});
}

Answer fetch(unsigned short port, std::string_view raw, bool head) {
    Client client(port);
    client.send(raw);
    return client.read(head);
}

std::string get_request(std::string_view path, std::string_view method) {
    std::string raw(method);
    raw += ' ';
    raw += path;
    raw += " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
    return raw;
}

std::string multipart_body(const std::vector<Part>& parts, std::string_view boundary) {
    std::string body;
    for (const auto& part : parts) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) {
            body +=
                "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n";
        body += part.content;
        // This line break belongs to the next delimiter, not to the content. With boundary "B",
        // each part opens with "--B" and the body ends with "--B--". Nothing is escaped, so the
        // content must not contain the delimiter itself.
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body) {
    std::string raw = "POST ";
    raw += path;
    raw += " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
    // An empty type leaves the header out altogether, rather than sending it without a value.
    if (!content_type.empty()) {
        raw += "Content-Type: ";
        raw += content_type;
        raw += "\r\n";
    }
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    raw += body;
    return raw;
}

}  // namespace testing_support
