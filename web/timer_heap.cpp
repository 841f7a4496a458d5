#include "web/timer_heap.hpp"

#include <algorithm>
#include <utility>

namespace web::detail {

Timer::Timer(TimerHeap& heap, void* owner, Fire fire) : heap_(heap), owner_(owner), fire_(fire) {
    heap_.enlist();
}

Timer::~Timer() {
    cancel();
    --heap_.timers_;
}

void Timer::set_at(Clock::time_point when) noexcept {
    due_ = when;
    heap_.schedule(*this);
}

void Timer::set(Clock::duration within) noexcept { set_at(heap_.now() + within); }

void Timer::cancel() noexcept {
    if (pending()) heap_.remove(*this);
}

// Every timer has its room in the heap from its making: setting one never allocates, nor fails.
void TimerHeap::enlist() {
    if (timers_ == heap_.capacity()) heap_.reserve(std::max<std::size_t>(16, 2 * timers_));
    ++timers_;
}

void TimerHeap::schedule(Timer& timer) noexcept {
    if (timer.pending()) {
        if (timer.due_ >= timer.key_) return;  // it comes back for the rest when its key is due
        timer.key_ = timer.due_;
        sift_up(timer.index_);
        return;
    }
    timer.key_ = timer.due_;
    timer.index_ = heap_.size();
    heap_.push_back(&timer);
    sift_up(timer.index_);
}

void TimerHeap::remove(Timer& timer) noexcept {
    const std::size_t index = timer.index_;
    timer.index_ = Timer::none;
    Timer* last = heap_.back();
    heap_.pop_back();
    if (last == &timer) return;
    heap_[index] = last;
    last->index_ = index;
    sift_up(index);
    sift_down(last->index_);
}

std::size_t TimerHeap::fire_due() {
    std::size_t fired = 0;
    while (!heap_.empty() && heap_.front()->key_ <= now_) {
        Timer& timer = *heap_.front();
        if (timer.due_ > now_) {
            // Moved later since it was placed: it waits for the rest.
            timer.key_ = timer.due_;
            sift_down(0);
            continue;
        }
        remove(timer);
        ++fired;
        timer.fire_(timer.owner_);
    }
    return fired;
}

void TimerHeap::place(std::size_t index) noexcept { heap_[index]->index_ = index; }

void TimerHeap::sift_up(std::size_t index) noexcept {
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!(heap_[index]->key_ < heap_[parent]->key_)) break;
        std::swap(heap_[index], heap_[parent]);
        place(index);
        place(parent);
        index = parent;
    }
}

void TimerHeap::sift_down(std::size_t index) noexcept {
    for (;;) {
        const std::size_t left = 2 * index + 1;
        if (left >= heap_.size()) break;
        std::size_t least = left;
        if (left + 1 < heap_.size() && heap_[left + 1]->key_ < heap_[left]->key_) least = left + 1;
        if (!(heap_[least]->key_ < heap_[index]->key_)) break;
        std::swap(heap_[index], heap_[least]);
        place(index);
        place(least);
        index = least;
    }
}

}  // namespace web::detail
