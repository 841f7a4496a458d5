#pragma once
// Test support: the real listener on an ephemeral loopback port, a captured console, and a
// small blocking HTTP client that speaks over a real socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/console/console_log.hpp"
#include "web/application.hpp"
#include "web/server.hpp"

namespace testing_support {

// Serves `app` on 127.0.0.1 and an ephemeral port until destroyed.
class LiveServer {
public:
    explicit LiveServer(const web::Application& app, web::ServerLimits limits = {},
                        unsigned io_threads = 2, unsigned worker_threads = 2);
    // With these options, on 127.0.0.1 and an ephemeral port whatever they say.
    LiveServer(const web::Application& app, web::ServerOptions options);
    // The service's options with the limits and thread counts the tests use.
    static web::ServerOptions options(web::ServerLimits limits = {}, unsigned io_threads = 2,
                                      unsigned worker_threads = 2);
    ~LiveServer();

    unsigned short port() const { return port_; }
    void stop();

private:
    std::unique_ptr<web::Server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

// The service's own application, served with its Server header.
std::unique_ptr<LiveServer> serve_service(web::ServerLimits limits = {});

// Replaces the process's console with one that keeps every record (with a fixed UTC zone)
// until destroyed.
class CapturedConsole {
public:
    CapturedConsole();
    ~CapturedConsole();
    // Every record as written, the leading line feed and "[timestamp] " included.
    std::vector<std::string> records() const;
    // The messages alone, without the record frame.
    std::vector<std::string> messages() const;
    // Waits until at least `count` records were written (the trace is written by server
    // threads, possibly after the client read its answer); the time-out only ends a hung test.
    bool wait_for(std::size_t count, int timeout_ms = 60000) const;
    // Waits until `done` holds for the records written so far.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    int timeout_ms = 60000) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable written;
        std::vector<std::string> records;
        std::map<std::thread::id, std::string> partial;  // records still coming in pieces
    };
    std::shared_ptr<Shared> shared_;
    console::Console previous_;
};

struct Answer {
    unsigned status = 0;
    std::string reason;
    unsigned version = 11;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// One connection; requests are written raw, answers parsed.
class Client {
public:
    explicit Client(unsigned short port);
    // "127.0.0.1:PORT" as the server sees this client.
    std::string peer() const;
    void send(std::string_view raw);
    // Reads one answer; `head` for answers to HEAD, which carry no body.
    Answer read(bool head = false);
    // Ends the sending side, as a client does that has said all it will say.
    void finish_sending();
    // True when the server closed the connection (reads EOF or a reset). The time-out only guards
    // against a hung test.
    bool closed_by_server(int timeout_ms = 60000);
    // The connection ended with a reset rather than a clean close (as read or closed_by_server
    // saw its end). A reset is reported once; the reads after it see a plain end.
    bool was_reset() const { return reset_; }
    // Everything the server sends until it closes the connection.
    std::string read_all(int timeout_ms = 60000);

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
    bool reset_ = false;
};

// One request on a fresh connection.
Answer fetch(unsigned short port, std::string_view raw, bool head = false);

// A minimal "GET path HTTP/1.1" with Host and Connection: close.
std::string get_request(std::string_view path, std::string_view method = "GET");

// A multipart/form-data body: text fields and file parts in the given order.
struct Part {
    std::string name;
    std::string content;
    std::optional<std::string> filename;  // set: a file part
};
std::string multipart_body(const std::vector<Part>& parts, std::string_view boundary);
std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body);

}  // namespace testing_support
