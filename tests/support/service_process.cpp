/*
 * Forks and executes the program under test with the limits and streams a test asks for, then
 * follows it from the outside through its pid. The constructor returns only after a loopback
 * connection to the port succeeds, so a test can connect straight away. How the child ended is
 * collected in one place, wait_for_exit, which keeps it in status_; running() and the destructor
 * both go through it. Memory figures are read afresh from /proc at each call.
 */
#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/eventually.hpp"
#include "support/smaps.hpp"

namespace testing_support {

int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ServiceProcess::ServiceProcess(ProcessOptions options) {
    const char* binary = std::getenv("BRELVO_SERVER_BINARY");
    if (binary == nullptr) throw std::runtime_error("BRELVO_SERVER_BINARY is not set");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : null, STDOUT_FILENO);
        ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : null, STDERR_FILENO);
        ::dup2(null, STDIN_FILENO);
        // -2 is negative too, so /dev/null already stands on descriptor 1 by now; closing it last
        // is what leaves the program without a standard output.
        if (options.stdout_fd == -2) ::close(STDOUT_FILENO);
        if (options.descriptors) ::setrlimit(RLIMIT_NOFILE, &*options.descriptors);
        if (options.address_space) {
            rlimit limit{*options.address_space, *options.address_space};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int cpu : options.cpus) CPU_SET(cpu, &set);
            // A child that cannot be placed as asked ends here instead of running in the wrong
            // place. _exit skips the exit handlers and stream buffers copied from the test
            // process.
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        }
        if (!options.cgroup.empty()) {
            const std::string pid = std::to_string(::getpid());
            const int procs = ::open((options.cgroup + "/cgroup.procs").c_str(), O_WRONLY);
            if (procs < 0 || ::write(procs, pid.data(), pid.size()) < 0) ::_exit(126);
            ::close(procs);
        }
        ::execl(binary, binary, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Serving once a connection is taken: the banner and the port come before anything else.
    // Nothing tells when the port is open, so it is tried, with a pause that leaves the
    // starting program the processor.
    bool ended = false;
    const bool serving = eventually(
        [&] {
            const int fd = connect_to(4585);
            if (fd >= 0) ::close(fd);
            // Only a failed connection asks whether the child lives. One that ended early, say
            // with 127 after a failed exec, thus stops the wait at once.
            ended = fd < 0 && !running();
            return fd >= 0 || ended;
        },
        std::chrono::milliseconds(10));
    if (ended) throw std::runtime_error("the service ended before it served");
    if (!serving) throw std::runtime_error("the service did not come up on port 4585");
}

ServiceProcess::~ServiceProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // SIGKILL takes effect asynchronously; waiting also reaps the child, so no zombie stays
        // behind.
        wait_for_exit(10000);
    }
}

bool ServiceProcess::running() { return !wait_for_exit(0).has_value(); }

void ServiceProcess::signal(int number) { ::kill(pid_, number); }

std::optional<int> ServiceProcess::wait_for_exit(int timeout_ms) {
    // waitpid hands out a child's status once, and the pid may be reused afterwards, so later
    // calls must answer from here.
    if (status_) return status_;
    // The process's descriptor becomes readable when it ends.
    const int ending = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ending < 0) throw std::runtime_error("pidfd_open failed");
    pollfd waiting{ending, POLLIN, 0};
    ::poll(&waiting, 1, timeout_ms);
    ::close(ending);
    int status = 0;
    // After a timeout waitpid returns 0 and status_ stays empty. A death by signal is reported as
    // the shell does: SIGKILL, number 9, gives 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
}

std::size_t ServiceProcess::memory(const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the whole name match, at the line's start only. For "VmRSS:   1234 kB"
        // stoul skips the blanks and stops at " kB", giving 1234 * 1024 = 1263616.
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

std::size_t ServiceProcess::heap_resident() {
    return heap_resident_bytes("/proc/" + std::to_string(pid_) + "/smaps");
}

}  // namespace testing_support
