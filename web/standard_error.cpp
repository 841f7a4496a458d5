#include "web/standard_error.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace web {

void write_to_stderr(std::initializer_list<std::string_view> pieces) noexcept {
    std::array<iovec, 8> parts{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
        if (count == parts.size()) break;
        if (!piece.empty()) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    std::size_t first = 0;
    while (first < count) {
        const ssize_t n =
            ::writev(STDERR_FILENO, parts.data() + first, static_cast<int>(count - first));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

}  // namespace web
