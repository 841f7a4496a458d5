// Connections of one I/O thread take turns: one that floods it with pipelined requests gets one
// turn in each pass over the thread's work, however many reports its socket raised meanwhile,
// so a neighbour's request is handled after a few of the flood's, not after thousands.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/service_process.hpp"
#include "support/test_routes.hpp"

namespace {
using namespace testing_support;

TEST(FairTurns, AFloodOfPipelinedRequestsLetsANeighbourThrough) {
    // Which connection's requests the thread handled, in order.
    std::mutex mutex;
    std::vector<char> handled;
    web::Application app;
    for (const char who : {'a', 'b'}) {
        app.add_route("GET", std::string("/mark/") + who, [&, who](web::Request&, const web::Params&) {
            std::lock_guard lock(mutex);
            handled.push_back(who);
            return text_answer("");
        });
    }
    LiveServer server(app, web::ServerLimits{}, 1, 1);
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return handled.size();
    };

    // The flood: pipelined requests written in many small pieces, each raising a report of its
    // own, and its answers read as they come so that the socket never fills.
    const int flood = connect_to(server.port());
    ASSERT_GE(flood, 0);
    std::atomic<bool> flooding = true;
    std::thread reader([&] {
        char bytes[65536];
        while (::recv(flood, bytes, sizeof bytes, 0) > 0) {
        }
    });
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < 8; ++i) batch += "GET /mark/a HTTP/1.1\r\nHost: x\r\n\r\n";
        while (flooding) {
            if (::send(flood, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
        }
    });
    ASSERT_TRUE(eventually([&] { return count() > 20000; }));

    Client neighbour(server.port());
    const std::size_t before = count();
    neighbour.send("GET /mark/b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(neighbour.read().status, 200u);
    std::size_t after = 0;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = before; i < handled.size(); ++i) {
            if (handled[i] == 'b') break;
            ++after;
        }
    }
    flooding = false;
    writer.join();
    ::shutdown(flood, SHUT_RDWR);
    reader.join();
    ::close(flood);
    // A turn is at most 16 requests; the neighbour's connection is accepted and read in the
    // passes that follow its arrival.
    EXPECT_LT(after, 200u) << "flood requests handled before the neighbour's";
}

}  // namespace
