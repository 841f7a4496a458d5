#pragma once
// The one way the process writes to standard error: a line from its pieces in one writev, so that
// the reports of concurrent failures do not interleave, going on after a partial write or EINTR.
// It neither allocates nor throws (it reports failures, among them the want of memory), and a
// standard error that fails drops the rest.

#include <initializer_list>
#include <string_view>

namespace web {

void write_to_stderr(std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace web
