#include "atrium/Invoke.h"

#include <atomic>

namespace atrium {

struct Responder::Shared {
    Send send;
    std::atomic<bool> answered{false};
};

Responder::Responder(Send send) : shared_(std::make_shared<Shared>()) { shared_->send = std::move(send); }

void Responder::resolve(Json value) const {
    if (!shared_->answered.exchange(true)) shared_->send(true, std::move(value));
}

void Responder::reject(Json value) const {
    if (!shared_->answered.exchange(true)) shared_->send(false, std::move(value));
}

}  // namespace atrium
