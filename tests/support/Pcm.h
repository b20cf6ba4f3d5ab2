// Signed 16-bit stereo PCM for audio tests: a tone to play, and what a test measures of what
// it captured (level, frequency, the power at one frequency).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace testing_support {

inline constexpr double kPcmRate = 48000.0;

// `frames` stereo frames of a sine tone, the same on both channels, interleaved.
inline std::vector<std::int16_t> make_tone(double frequency_hz, double amplitude,
                                           std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int16_t>(std::lround(
            amplitude * 32767.0 *
            std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / kPcmRate)));
        samples[2 * i] = samples[2 * i + 1] = v;
    }
    return samples;
}

// Interleaved stereo samples from little-endian bytes.
inline std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// One channel (0 left, 1 right) of interleaved stereo samples, as doubles.
inline std::vector<double> channel_of(const std::vector<std::int16_t>& stereo, int channel) {
    std::vector<double> out;
    out.reserve(stereo.size() / 2);
    for (std::size_t i = static_cast<std::size_t>(channel); i < stereo.size(); i += 2)
        out.push_back(stereo[i]);
    return out;
}

// Root mean square as a share of full scale.
inline double rms_of(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (double v : x) sum += v * v;
    return std::sqrt(sum / static_cast<double>(x.size())) / 32768.0;
}

// The frequency of a single tone from its rising zero crossings.
inline double zero_crossing_frequency(const std::vector<double>& x) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0;
    return static_cast<double>(count - 1) * kPcmRate / static_cast<double>(last - first);
}

// Amplitude of the component at `frequency_hz` (Goertzel), as a share of full scale: about
// the tone's amplitude for a tone of that frequency, about 0 for silence or other tones.
inline double tone_amplitude(const std::vector<double>& x, double frequency_hz) {
    if (x.empty()) return 0;
    const double w = 2.0 * std::numbers::pi * frequency_hz / kPcmRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size()) / 32768.0;
}

// The median of measure(block) over consecutive blocks of `block` samples: what a signal
// shows most of the time, unmoved by a few gaps (a player that ran late).
template <typename Measure>
double block_median(const std::vector<double>& x, std::size_t block, Measure measure) {
    std::vector<double> values;
    for (std::size_t at = 0; at + block <= x.size(); at += block)
        values.push_back(
            measure(std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                        x.begin() + static_cast<std::ptrdiff_t>(at + block))));
    if (values.empty()) return 0;
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace testing_support
