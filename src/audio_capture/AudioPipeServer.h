// Placeholder until the audio pipes land: the server end of a named audio pipe, and a second
// sending end of its chunk channel, as the recording state holds them.
#pragma once

#include <cstdint>
#include <vector>

namespace app_lib::audio_capture {

class AudioPipeServer {};

// A sending end of a pipe's chunk channel. The placeholder has no pipe behind it and drops
// every chunk.
class ChunkSender {
  public:
    void send(std::vector<std::uint8_t> chunk) const { (void)chunk; }
};

}  // namespace app_lib::audio_capture
