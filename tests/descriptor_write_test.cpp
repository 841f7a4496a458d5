// write_all: a text leaves whole through a pipe however the reader takes it, also through a
// descriptor handed over non-blocking, and a pipe nobody reads any more ends the write.

#include "shell/console/descriptor_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace {

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

struct PipeCase {
    const char* name;
    bool non_blocking;
    std::size_t size;
    std::size_t read_size;  // the reader takes this much at a time
};

class WriteAll : public testing::TestWithParam<PipeCase> {};

TEST_P(WriteAll, DeliversEveryByteInOrder) {
    const PipeCase& c = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    if (c.non_blocking) {
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    }
    const std::string text = pattern(c.size);
    std::string received;
    std::thread reader([&] {
        std::string chunk(c.read_size, '\0');
        for (ssize_t n; (n = ::read(ends[0], chunk.data(), chunk.size())) > 0;)
            received.append(chunk.data(), static_cast<std::size_t>(n));
    });
    EXPECT_EQ(console::write_all(ends[1], text), text.size());
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_TRUE(received == text) << received.size() << " bytes of " << text.size();
}

// Larger than a pipe's buffer, so that the writer must wait for the reader and resume after
// partial writes.
INSTANTIATE_TEST_SUITE_P(Pipes, WriteAll,
                         testing::Values(PipeCase{"Empty", false, 0, 4096},
                                         PipeCase{"Small", false, 10, 4096},
                                         PipeCase{"LargeSlowReader", false, 1 << 20, 1000},
                                         PipeCase{"NonBlockingLarge", true, 1 << 20, 4096}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WriteAllFailure, StopsWhenNobodyReads) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    EXPECT_EQ(console::write_all(ends[1], "lost"), 0u);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
    std::signal(SIGPIPE, previous);
}

TEST(WriteAllFailure, ReportsABadDescriptor) {
    EXPECT_EQ(console::write_all(-1, "lost"), 0u);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
