#pragma once
// Writing text whole to a file descriptor: the one loop every writer of the process uses.

#include <cstddef>
#include <string_view>

namespace console {

// Writes `text` to `fd` until all of it is out: goes on after a partial write, retries after
// EINTR, and waits for room (poll) when the descriptor came non-blocking (EAGAIN). Returns how
// many bytes went out, fewer than text.size() only when the descriptor fails (a closed pipe, a
// full disk, a bad descriptor); errno then tells why.
std::size_t write_all(int fd, std::string_view text);

}  // namespace console
