#include "web/request_gate.hpp"

namespace web::detail {

void GateQueue::wait(std::weak_ptr<Waiter> waiter) {
    waiting_.push_back(std::move(waiter));
    arm();
}

void GateQueue::arm() {
    if (armed_) return;
    armed_ = true;
    timer_.expires_after(recheck);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the queue is going away with its thread
        armed_ = false;
        look();
    });
}

void GateQueue::look() {
    if (!open(false)) return arm();
    // All of them go on: those that find the gate shut again come back to wait.
    std::vector<std::weak_ptr<Waiter>> ready;
    ready.swap(waiting_);
    for (const auto& waiter : ready) {
        if (const auto alive = waiter.lock()) alive->gate_opened();
    }
}

}  // namespace web::detail
