/*
 * Writes a Matroska stream by hand, in EBML's id-size-body form. put_id, put_size and put_element
 * are the only writers; uint, text and master elements build a body first and then put id and size
 * before it, so a master's size is known when it is written. picture_stream_head gives the header,
 * an open-ended segment, its info and its one track; picture_block_head gives a cluster and
 * SimpleBlock head whose sizes already count the picture bytes the caller writes right after it.
 */
#include "local_recording/PictureStream.h"

#include <initializer_list>
#include <string_view>

namespace app_lib::local_recording {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Element ids, with their marker bits, as they are written.
constexpr std::uint32_t kEbml = 0x1A45DFA3, kEbmlVersion = 0x4286, kEbmlReadVersion = 0x42F7,
                        kMaxIdLength = 0x42F2, kMaxSizeLength = 0x42F3, kDocType = 0x4282,
                        kDocTypeVersion = 0x4287, kDocTypeReadVersion = 0x4285,
                        kSegment = 0x18538067, kInfo = 0x1549A966, kTimestampScale = 0x2AD7B1,
                        kMuxingApp = 0x4D80, kWritingApp = 0x5741, kTracks = 0x1654AE6B,
                        kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackUid = 0x73C5,
                        kTrackType = 0x83, kFlagLacing = 0x9C, kCodecId = 0x86,
                        kDefaultDuration = 0x23E383, kVideo = 0xE0, kPixelWidth = 0xB0,
                        kPixelHeight = 0xBA, kColourSpace = 0x2EB524, kCluster = 0x1F43B675,
                        kTimestamp = 0xE7, kSimpleBlock = 0xA3;

constexpr std::int64_t kUnitNs = 1'000'000;  // the stream's time unit: a millisecond

// Leading zero bytes are skipped and later zero bytes kept: kEbmlVersion 0x4286 becomes 42 86, and
// kSegment takes all four bytes.
void put_id(Bytes& out, std::uint32_t id) {
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(id >> shift);
        if (byte != 0 || started) out.push_back(byte), started = true;
    }
}

// A size in eight bytes, whatever it is: one form for every element.
void put_size(Bytes& out, std::uint64_t size) {
    // The 0x01 lead byte marks an eight-byte size, and the seven bytes after it hold the value
    // big-endian, so every element's size field is eight bytes long.
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
}

void put_element(Bytes& out, std::uint32_t id, const Bytes& body) {
    put_id(out, id);
    put_size(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// The value always takes eight big-endian bytes: uint_element(kTrackNumber, 1) is D7, 01 with
// seven zero bytes, then seven zero bytes and 01, 17 bytes in all.
Bytes uint_element(std::uint32_t id, std::uint64_t value) {
    Bytes body;
    for (int shift = 56; shift >= 0; shift -= 8)
        body.push_back(static_cast<std::uint8_t>(value >> shift));
    Bytes out;
    put_element(out, id, body);
    return out;
}

Bytes text_element(std::uint32_t id, std::string_view text) {
    Bytes out;
    put_element(out, id, Bytes(text.begin(), text.end()));
    return out;
}

Bytes master(std::uint32_t id, std::initializer_list<Bytes> children) {
    Bytes body;
    for (const auto& child : children) body.insert(body.end(), child.begin(), child.end());
    Bytes out;
    put_element(out, id, body);
    return out;
}

}  // namespace

std::vector<std::uint8_t> picture_stream_head(platform::RawVideoFormat format, PictureSize size,
                                              std::chrono::nanoseconds interval) {
    // The pixel format as the raw decoder knows it by its four characters.
    const std::string_view fourcc = format == platform::RawVideoFormat::I420 ? "I420" : "BGRA";
    // The header's kMaxIdLength 4 and kMaxSizeLength 8 match what put_id and put_size write.
    Bytes out = master(kEbml, {uint_element(kEbmlVersion, 1), uint_element(kEbmlReadVersion, 1),
                               uint_element(kMaxIdLength, 4), uint_element(kMaxSizeLength, 8),
                               text_element(kDocType, "matroska"), uint_element(kDocTypeVersion, 4),
                               uint_element(kDocTypeReadVersion, 2)});
    // A segment of unknown size: the stream ends where the input does.
    put_id(out, kSegment);
    out.insert(out.end(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes info =
        master(kInfo, {uint_element(kTimestampScale, kUnitNs), text_element(kMuxingApp, "tavrix"),
                       text_element(kWritingApp, "tavrix")});
    const Bytes tracks = master(
        kTracks, {master(kTrackEntry, {uint_element(kTrackNumber, 1), uint_element(kTrackUid, 1),
                                       uint_element(kTrackType, 1), uint_element(kFlagLacing, 0),
                                       text_element(kCodecId, "V_UNCOMPRESSED"),
                                       uint_element(kDefaultDuration,
                                                    static_cast<std::uint64_t>(interval.count())),
                                       master(kVideo, {uint_element(kPixelWidth, size.width),
                                                       uint_element(kPixelHeight, size.height),
                                                       text_element(kColourSpace, fourcc)})})});
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), tracks.begin(), tracks.end());
    return out;
}

std::vector<std::uint8_t> picture_block_head(std::chrono::nanoseconds at, std::size_t bytes) {
    // Rounds half up to the millisecond: 33'500'000 ns gives 34 and 33'499'999 ns gives 33.
    const auto units = static_cast<std::uint64_t>((at.count() + kUnitNs / 2) / kUnitNs);
    const Bytes timestamp = uint_element(kTimestamp, units);
    // Track 1, at the cluster's own time, a key frame.
    const Bytes block_start{0x81, 0x00, 0x00, 0x80};
    Bytes block_id;
    put_id(block_id, kSimpleBlock);
    // One byte of SimpleBlock id and eight of size, then the track, time and flag bytes and the
    // picture. For 100 picture bytes the block takes 113 bytes and the cluster's size is 17 + 113
    // = 130.
    const std::uint64_t block_size = 1 + 8 + block_start.size() + bytes;
    Bytes out;
    put_id(out, kCluster);
    put_size(out, timestamp.size() + block_size);
    out.insert(out.end(), timestamp.begin(), timestamp.end());
    put_id(out, kSimpleBlock);
    put_size(out, block_start.size() + bytes);
    out.insert(out.end(), block_start.begin(), block_start.end());
    // Only the head is returned; the sizes above already count the picture, so the caller must
    // write exactly `bytes` bytes next for the stream to stay readable.
    return out;
}

}  // namespace app_lib::local_recording
