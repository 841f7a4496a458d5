#pragma once
// Whether the calling thread is handling a request on its connection's own I/O thread. There,
// anything that waits holds up every other connection of that thread: a handler that would
// wait for a shared resource may rather give up at once.

namespace web {

namespace detail {
inline thread_local bool handling_in_place = false;
}

inline bool handling_in_place() noexcept { return detail::handling_in_place; }

// Marks the current thread as handling a request in place for the scope's lifetime.
class InPlaceScope {
public:
    InPlaceScope() noexcept : outer_(detail::handling_in_place) {
        detail::handling_in_place = true;
    }
    ~InPlaceScope() { detail::handling_in_place = outer_; }
    InPlaceScope(const InPlaceScope&) = delete;
    InPlaceScope& operator=(const InPlaceScope&) = delete;

private:
    bool outer_;
};

}  // namespace web
