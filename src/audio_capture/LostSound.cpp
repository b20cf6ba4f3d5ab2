/*
 * Keeps one source's loss record under one mutex. The capture thread calls note and back, the
 * pipe's writer calls add, and text builds the report from all three fields.
 */
#include "audio_capture/LostSound.h"

#include <fmt/format.h>

namespace app_lib::audio_capture {

void LostSound::note(const std::string& why, bool away) {
    std::lock_guard guard(mutex_);
    if (!why_) why_ = why;
    away_ = away_ || away;
}

void LostSound::back() {
    std::lock_guard guard(mutex_);
    away_ = false;
}

void LostSound::add(std::chrono::nanoseconds lost) {
    std::lock_guard guard(mutex_);
    lost_ += lost;
}

std::optional<std::string> LostSound::text() const {
    std::lock_guard guard(mutex_);
    // For example, 15 ms lost with the sound back gives no text; 1500 ms gives ", всего 1.5 с".
    if (!away_ && lost_ < kLostSoundReported) return std::nullopt;
    std::string text = fmt::format("{} потерян: {}", source_, why_.value_or("поток прервался"));
    if (lost_ >= kLostSoundReported)
        text += fmt::format(", всего {:.1f} с", std::chrono::duration<double>(lost_).count());
    if (away_) text += " — звук ещё не вернулся";
    return text;
}

}  // namespace app_lib::audio_capture
