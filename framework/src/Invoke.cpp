/*
 * Responders answer a page call once. Copies share one state holding a JSON sender or a text
 * sender, and an atomic answered flag. The first resolve or reject wins and later ones do nothing.
 * If the last copy goes away unanswered, the caller gets a rejection.
 */
#include "atrium/Invoke.h"

#include <atomic>

namespace atrium {

struct Responder::Shared {
    Send send;
    SendText send_text;
    std::atomic<bool> answered{false};

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (answered.load()) return;
        try {
            answer(false, Json(kUnansweredCallText));
        } catch (...) {
            // Nothing more can be done for a caller whose answer cannot even be sent.
        }
    }

    void answer(bool ok, const Json& value) {
        // exchange makes the check and the mark one step, so two threads racing to answer send
        // only once.
        if (answered.exchange(true)) return;
        if (send_text)
            send_text(ok, dump_json(value));
        else
            send(ok, value);
    }
};

Responder::Responder(Send send) : shared_(std::make_shared<Shared>()) {
    shared_->send = std::move(send);
}

Responder::Responder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Responder Responder::with_text(SendText send) {
    auto shared = std::make_shared<Shared>();
    shared->send_text = std::move(send);
    return Responder(std::move(shared));
}

void Responder::resolve(const Json& value) const {
    shared_->answer(true, value);
}

void Responder::reject(const Json& value) const {
    shared_->answer(false, value);
}

void Responder::resolve_json_text(std::string json) const {
    if (shared_->send_text) {
        if (!shared_->answered.exchange(true)) shared_->send_text(true, std::move(json));
        return;
    }
    // With a JSON sender the text is parsed without exceptions, so bad text becomes a discarded
    // value rather than an error.
    shared_->answer(true, Json::parse(json, nullptr, false));
}

bool Responder::answered() const {
    return shared_->answered.load();
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace atrium
