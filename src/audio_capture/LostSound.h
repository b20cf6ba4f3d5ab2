// What a recording's loopback source lost for good: the sound of the times when the sound server
// was gone, when the stream moved to another device, or when the server dropped what we could not
// read in time. The recording's status and its stop's answer report it, so that a file missing
// part of its sound is never passed off as whole.
//
// The capture thread notes what happened (and whether the sound is still away); the pipe's
// writer adds how much sound it could not place, from the gap it found before the sound that
// came again (SoundTimeline::lost_frames).
//
// Threads: any; every member takes the record's own lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app_lib::audio_capture {

// Less than this is not reported: a stream moved or restarted loses a few milliseconds to the
// placing of what follows, and nobody hears it.
inline constexpr std::chrono::milliseconds kLostSoundReported{20};

class LostSound {
  public:
    // `source` names the sound in the texts ("звук системы").
    explicit LostSound(std::string source) : source_(std::move(source)) {}

    // What happened (the first reason stays); `away`: the sound has stopped coming.
    void note(const std::string& why, bool away);
    // The sound comes again.
    void back();
    // Sound lost for good.
    void add(std::chrono::nanoseconds lost);

    // "{source} потерян: {why}[, всего {s} с][ — звук ещё не вернулся]" once the loss is worth
    // reporting; none before.
    [[nodiscard]] std::optional<std::string> text() const;

  private:
    const std::string source_;
    mutable std::mutex mutex_;  // guards everything below
    std::optional<std::string> why_;
    bool away_ = false;
    std::chrono::nanoseconds lost_{};
};

using LostSoundRef = std::shared_ptr<LostSound>;

}  // namespace app_lib::audio_capture
