// Helper of bench/startup.sh: how long a server takes from its start to its first answer.
//
//   first_answer PORT PROGRAM [ARGS...]
//       Starts PROGRAM (standard output and error to /dev/null), then tries to connect to
//       127.0.0.1:PORT every 50 us until it can, sends "GET / HTTP/1.1" and waits for the first
//       byte of the answer. Prints the milliseconds from the start to that byte, then stops the
//       program with SIGTERM (SIGKILL after 10 s) and waits for it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The first byte of an answer to GET /, or -1 when the connection cannot be made yet.
int ask(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const char request[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    char byte = 0;
    const bool answered = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                          ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    return answered ? 1 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: first_answer PORT PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const double began = now_ms();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[2], argv + 2);
        _exit(127);
    }
    double answered = -1;
    while (answered < 0) {
        if (ask(port) == 1) {
            answered = now_ms();
            break;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "the program ended before answering\n");
            return 1;
        }
        ::usleep(50);
    }
    std::printf("%.2f\n", answered - began);
    ::kill(child, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, nullptr, WNOHANG) == child) return 0;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}
