#pragma once
// The real program as a child process, with the resource limits and standard streams a test
// gives it, and what the test can see of it from the outside.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessOptions {
    std::optional<rlimit> descriptors;    // RLIMIT_NOFILE
    std::optional<rlim_t> address_space;  // RLIMIT_AS, in bytes
    int stdout_fd = -1;                   // -1: /dev/null; -2: closed
    int stderr_fd = -1;                   // -1: /dev/null
    std::vector<int> cpus;                // the affinity mask; empty: the test's own
    std::string cgroup;                   // a cgroup directory (v1 or v2) to start it in
};

class ServiceProcess {
public:
    // Starts the program named by BRELVO_SERVER_BINARY and waits until it answers on its port.
    explicit ServiceProcess(ProcessOptions options = {});
    ~ServiceProcess();  // kills it if it still runs
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int number);
    // The exit status once it has ended, or nothing if it still runs after `timeout_ms`.
    std::optional<int> wait_for_exit(int timeout_ms);
    // From /proc/PID/status: "VmRSS", "VmHWM", "VmSize" in bytes.
    std::size_t memory(const std::string& field);
    // From /proc/PID/smaps: the resident bytes of the heap's mappings ("[heap]"), 0 without one.
    std::size_t heap_resident();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A plain blocking TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_to(unsigned short port);

}  // namespace testing_support
