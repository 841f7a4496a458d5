#pragma once
// What the process sets up about itself before anything else runs.

namespace shell {

// Opens /dev/null on standard input, output or error where the process was started with one
// of them closed: otherwise the first file the process opens would take its number, and the
// console would write into it.
void open_standard_descriptors();

// Raises the soft limit on open descriptors to the hard limit: the common soft limit of 1,024
// would cap the connections far below the listener's own limit.
void raise_descriptor_limit();

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started from it
// afterwards, so that only the stop watcher takes them. Call before any thread starts.
void block_stop_signals();

}  // namespace shell
