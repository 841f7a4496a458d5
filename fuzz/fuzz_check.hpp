#pragma once
// What every fuzz target does with a broken invariant: says which, and aborts.

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
