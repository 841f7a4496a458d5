#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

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
        if (options.stdout_fd == -2) ::close(STDOUT_FILENO);
        if (options.descriptors) ::setrlimit(RLIMIT_NOFILE, &*options.descriptors);
        if (options.address_space) {
            rlimit limit{*options.address_space, *options.address_space};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execl(binary, binary, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Serving once a connection is taken: the banner and the port come before anything else.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = connect_to(4585);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (!running()) throw std::runtime_error("the service ended before it served");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the service did not come up on port 4585");
}

ServiceProcess::~ServiceProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(10000);
    }
}

bool ServiceProcess::running() { return !wait_for_exit(0).has_value(); }

void ServiceProcess::signal(int number) { ::kill(pid_, number); }

std::optional<int> ServiceProcess::wait_for_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::size_t ServiceProcess::memory(const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

}  // namespace testing_support
