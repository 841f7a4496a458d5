/*
 * Pushes text through write(2), keeping the count of accepted bytes as its only progress, so a
 * caller detects failure by comparing that count with the size it passed.
 */
#include "shell/console/descriptor_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace console {

std::size_t write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Whoever started the process handed the descriptor over non-blocking.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else {
            // A zero return ends here too, so a descriptor that accepts nothing cannot keep the
            // loop spinning.
            break;
        }
    }
    return done;
}

}  // namespace console
