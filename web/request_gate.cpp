#include "web/request_gate.hpp"

namespace web::detail {

void GateQueue::wait(std::weak_ptr<Waiter> waiter) {
    waiting_.push_back(std::move(waiter));
    if (!timer_.pending()) timer_.set(recheck);
}

void GateQueue::look() noexcept {
    if (!open(false)) {
        // Those gone meanwhile wait no more: with none left, nothing keeps the loop looking.
        std::erase_if(waiting_, [](const auto& waiter) { return waiter.expired(); });
        if (!waiting_.empty()) timer_.set(recheck);
        return;
    }
    // All of them go on: those that find the gate shut again come back to wait.
    std::vector<std::weak_ptr<Waiter>> ready;
    ready.swap(waiting_);
    for (const auto& waiter : ready) {
        if (const auto alive = waiter.lock()) alive->gate_opened();
    }
}

}  // namespace web::detail
