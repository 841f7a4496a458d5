// The standard output writer: records larger than a chunk leave in pieces, whole and in order
// among other threads' records, and a stop bounds the wait for a standard output that takes
// nothing (the death tests run in a fresh process of their own, whose writer they give up).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/console/console_log.hpp"

namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Descriptor 1 on `fd` while it lives (the test's own output is flushed first).
class StdoutOn {
public:
    explicit StdoutOn(int fd) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutOn() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutOn(const StdoutOn&) = delete;
    StdoutOn& operator=(const StdoutOn&) = delete;

private:
    int saved_ = -1;
};

std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

const console::Console fixed_time{nullptr, [] { return console::TimePoint{}; },
                                [](std::time_t) { return 0L; }};
constexpr std::string_view frame = "\n[1970-01-01T00:00:00.000+00:00] ";

// Three records of several chunks each (random bytes, mostly escaped), one of them inside a
// batch, while four threads write small records: every record arrives whole, once, and each
// thread's records in the order written.
TEST(StdoutWriter, LargeRecordsLeaveWholeAmongOthers) {
    char path[] = "/tmp/stdout_writer_testXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    const std::vector<std::string> large{random_bytes(1'500'000, 1), random_bytes(700'000, 2),
                                         std::string(3'000'000, 'x')};
    constexpr int threads = 4, per_thread = 2000;
    {
        const StdoutOn redirected(file);
        const console::Console previous = console::install_console(fixed_time);
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < per_thread; ++i) {
                    VondoMessage("thread " + std::to_string(t) + " record " + std::to_string(i));
                }
            });
        }
        VondoMessage(console::Bytes{large[0]});
        {
            console::RecordBatch batch;
            batch.write("before");
            batch.write(console::Bytes{large[1]});
            batch.write("after");
        }
        VondoMessage(console::Bytes{large[2]});
        writers.clear();
        console::install_console(previous);
        EXPECT_TRUE(console::flush_stdout());
    }
    const std::string written = read_all(file);
    close(file);

    std::vector<std::string> messages;
    for (std::size_t at = 0; at < written.size();) {
        ASSERT_EQ(written.compare(at, frame.size(), frame), 0) << "at byte " << at;
        const std::size_t next = written.find("\n[", at + frame.size());
        const std::size_t stop = next == std::string::npos ? written.size() : next;
        ASSERT_EQ(written[stop - 1], '\n');
        messages.push_back(written.substr(at + frame.size(), stop - 1 - at - frame.size()));
        at = stop;
    }
    std::map<int, int> next_of_thread;
    std::vector<std::string> mine;
    for (const std::string& message : messages) {
        int thread = -1, index = -1;
        if (std::sscanf(message.c_str(), "thread %d record %d", &thread, &index) == 2) {
            EXPECT_EQ(message,
                      "thread " + std::to_string(thread) + " record " + std::to_string(index));
            EXPECT_EQ(index, next_of_thread[thread]++) << "thread " << thread;
        } else {
            mine.push_back(message);
        }
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next_of_thread[t], per_thread);
    ASSERT_EQ(mine.size(), 5u);
    EXPECT_TRUE(mine[0] == console::byte_literal(large[0]));
    EXPECT_EQ(mine[1], "before");
    EXPECT_TRUE(mine[2] == console::byte_literal(large[1]));
    EXPECT_EQ(mine[3], "after");
    EXPECT_TRUE(mine[4] == console::byte_literal(large[2]));
    // The batch left as one delivery: nothing came between its records.
    const auto batch_at = written.find(std::string(frame) + "before\n");
    ASSERT_NE(batch_at, std::string::npos);
    EXPECT_EQ(written.compare(batch_at + frame.size() + 7, frame.size(), frame), 0);
}

TEST(StdoutWriter, FinishReturnsOnceEverythingIsWritten) {
    char path[] = "/tmp/stdout_writer_testXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    {
        const StdoutOn redirected(file);
        for (int i = 0; i < 100; ++i) fixed_time.write("record " + std::to_string(i));
        fixed_time.write(console::Bytes{std::string(3'000'000, 'y')});
        EXPECT_TRUE(console::finish_stdout(steady_clock::now() + 60s));
    }
    EXPECT_EQ(read_all(file).size(), 100 * frame.size() + 890 + 101 + 3'000'003 + frame.size());
    close(file);
}

// A thread that holds its records back (an I/O thread's turn) writes nothing until it lets go;
// then they leave together, whole and in order.
TEST(StdoutWriter, HeldRecordsLeaveTogetherOnceLetGo) {
    char path[] = "/tmp/stdout_writer_testXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    std::string expected;
    {
        const StdoutOn redirected(file);
        console::hold_stdout();
        console::hold_stdout();  // holds nest
        for (int i = 0; i < 3; ++i) {
            fixed_time.write("held " + std::to_string(i));
            expected += std::string(frame) + "held " + std::to_string(i) + "\n";
        }
        console::release_stdout();
        EXPECT_EQ(read_all(file), "");
        console::release_stdout();
        EXPECT_EQ(read_all(file), expected);
        EXPECT_TRUE(console::flush_stdout(steady_clock::now() + 60s));
        // A flush waits for what its own thread holds back, and gets it written.
        console::hold_stdout();
        fixed_time.write("flushed while held");
        EXPECT_TRUE(console::flush_stdout(steady_clock::now() + 60s));
        console::release_stdout();
        expected += std::string(frame) + "flushed while held\n";
        EXPECT_EQ(read_all(file), expected);
    }
    close(file);
}

// ---------------------------------------------------------------- a standard output that
// takes nothing: a pipe nobody reads.

// Records of exactly this size, so that what the pipe took can be counted.
constexpr std::size_t record_size = 1000;

std::string sized_message(int index) {
    std::string message = "record " + std::to_string(index) + " ";
    message.resize(record_size - frame.size() - 1, '.');
    return message;
}

// Descriptor 1 into a pipe nobody reads; returns its read end.
int unread_pipe() {
    std::fflush(stdout);  // stdio's own buffer must not wait for the pipe at exit
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    return ends[0];
}

class StdoutWriterDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// finish_stdout gives up at its deadline and reports exactly the records that did not make it
// whole into the pipe; exit then runs the at-exit flush, which returns at once.
void give_up_and_count() {
    const int unread = unread_pipe();
    constexpr int records = 2000;  // 2 MB: more than the pipe takes, less than the backlog
    for (int i = 0; i < records; ++i) fixed_time.write(sized_message(i));
    int report[2];
    if (pipe(report) != 0) std::abort();
    const int saved_stderr = dup(STDERR_FILENO);
    dup2(report[1], STDERR_FILENO);
    const bool finished = console::finish_stdout(steady_clock::now() + 300ms);
    dup2(saved_stderr, STDERR_FILENO);
    close(report[1]);
    char line[200] = {};
    [[maybe_unused]] const auto n = read(report[0], line, sizeof line - 1);
    // What the pipe holds now; a write still blocked on it has put nothing in (a pipe takes
    // writes of up to PIPE_BUF bytes whole or not at all).
    int in_pipe = 0;
    ioctl(unread, FIONREAD, &in_pipe);
    const std::string expected =
        std::to_string(records - static_cast<std::size_t>(in_pipe) / record_size) +
        " log records could not be written to standard output\n";
    std::fprintf(stderr, "%s|%s", finished ? "finished" : "gave up", line);
    if (line != expected) std::fprintf(stderr, "expected: %s", expected.c_str());
    std::exit(!finished && line == expected ? 3 : 4);
}

TEST_F(StdoutWriterDeathTest, FinishGivesUpAtTheDeadlineAndCounts) {
    EXPECT_EXIT(give_up_and_count(), testing::ExitedWithCode(3),
                "^gave up\\|[0-9]+ log records could not be written to standard output\n$");
}

// A thread blocked on the full backlog, and one stuck writing a record of many chunks into the
// pipe: finish_stdout still returns at its deadline, lets the first go on, and the process exits.
void give_up_with_blocked_threads() {
    unread_pipe();
    // 30 MB: more than the pipe, the batch being written and the full backlog hold together.
    std::atomic<int> logged{0};
    std::jthread backlog_filler([&logged] {
        for (int i = 0; i < 30'000; ++i) {
            fixed_time.write(sized_message(i));
            ++logged;
        }
    });
    std::thread streamer([] { fixed_time.write(console::Bytes{std::string(20'000'000, 's')}); });
    streamer.detach();
    while (logged < 1000) std::this_thread::yield();  // more than the pipe takes
    const bool finished = console::finish_stdout(steady_clock::now() + 300ms);
    backlog_filler.join();
    std::exit(finished ? 4 : 3);
}

TEST_F(StdoutWriterDeathTest, FinishLetsBlockedWritersGo) {
    EXPECT_EXIT(give_up_with_blocked_threads(), testing::ExitedWithCode(3),
                "^[0-9]+ log records could not be written to standard output\n$");
}

// Without any call to finish_stdout, exit waits two seconds at most for the console.
void exit_without_finishing() {
    unread_pipe();
    for (int i = 0; i < 2000; ++i) fixed_time.write(sized_message(i));
    std::exit(3);
}

TEST_F(StdoutWriterDeathTest, ExitDoesNotWaitForeverForTheConsole) {
    EXPECT_EXIT(exit_without_finishing(), testing::ExitedWithCode(3),
                "^[0-9]+ log records could not be written to standard output\n$");
}

}  // namespace
