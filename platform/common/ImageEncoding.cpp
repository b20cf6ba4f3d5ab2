/*
 * Encodes BGRA screen pixels to PNG, decodes PNG to RGBA, and writes bytes as standard Base64,
 * using libspng for both PNG directions. encode_png converts premultiplied BGRA to straight RGBA
 * before handing it to the encoder, then copies the library's buffer into a vector. decode_png
 * reads the header first, so that an oversized image is refused before any pixel memory is
 * allocated.
 */
#include "platform/ImageEncoding.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

constexpr int kPngCompressionLevel = 1;              // zlib's fastest
constexpr int kPngFilters = SPNG_FILTER_CHOICE_SUB;  // one filter, no per-row search

struct SpngCtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string spng_text(const char* call, int err) {
    return std::string("PNG encoding failed in ") + call + ": " + spng_strerror(err);
}

// BGRA with premultiplied alpha to straight RGBA: colours are divided back by their alpha.
std::vector<std::uint8_t> to_straight_rgba(std::span<const std::uint8_t> bgra) {
    // The output starts zeroed, so a fully transparent pixel stays 0, 0, 0, 0.
    std::vector<std::uint8_t> rgba(bgra.size());
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        const std::uint8_t b = bgra[i], g = bgra[i + 1], r = bgra[i + 2], a = bgra[i + 3];
        if (a == 255) {
            rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b;
        } else if (a != 0) {
            auto unmul = [a](unsigned c) {
                // Rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
                // colour above its alpha is capped at 255.
                return std::uint8_t(std::min(255u, (c * 255 + a / 2) / a));
            };
            rgba[i] = unmul(r), rgba[i + 1] = unmul(g), rgba[i + 2] = unmul(b);
        }
        rgba[i + 3] = a;
    }
    return rgba;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> bgra,
                                             std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail("PNG encoding failed: the image is empty");
    // The expected length is computed in size_t rather than 32 bits.
    if (bgra.size() != std::size_t(width) * height * 4)
        return fail("PNG encoding failed: pixel data does not match the size");
    std::unique_ptr<spng_ctx, SpngCtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("PNG encoding failed: out of memory");
    // The encoder writes into its own buffer, which spng_get_png_buffer hands over after encoding.
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    // Made for speed: screen content compresses well enough with fast deflate and one cheap
    // filter; the best settings cost several times the time for a few per cent of size.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngCompressionLevel);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kPngFilters);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return fail(spng_text("spng_set_ihdr", err));
    spng_phys phys{39, 39, 1};  // 1 dot per inch, in pixels per metre
    if (int err = spng_set_phys(ctx.get(), &phys)) return fail(spng_text("spng_set_phys", err));
    auto rgba = to_straight_rgba(bgra);
    if (int err = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE))
        return fail(spng_text("spng_encode_image", err));
    std::size_t size = 0;
    int err = 0;
    // The returned buffer is the caller's to free, so std::free releases it after the copy.
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &size, &err),
                                                    &std::free);
    if (!png) return fail(spng_text("spng_get_png_buffer", err));
    auto* bytes = static_cast<const std::uint8_t*>(png.get());
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

tl::expected<PngPixels, PngDecodeError> decode_png(std::span<const std::uint8_t> png,
                                                   const PngDecodeOptions& options) {
    using Kind = PngDecodeError::Kind;
    std::unique_ptr<spng_ctx, SpngCtxFree> ctx(spng_ctx_new(0));
    if (!ctx) return tl::unexpected(PngDecodeError{Kind::OutOfMemory, {}, 0, 0});
    auto failed = [](int code) {
        return tl::unexpected(PngDecodeError{Kind::Invalid, spng_strerror(code), 0, 0});
    };
    // CRC mismatches in critical and ancillary chunks alike become errors, instead of the
    // library's defaults.
    if (options.strict_crc) spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (int r = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return failed(r);
    spng_ihdr ihdr{};
    if (int r = spng_get_ihdr(ctx.get(), &ihdr)) return failed(r);
    // Four bytes per RGBA pixel are counted in 64 bits, so 65535 by 65535 does not overflow. A
    // zero max_side or max_bytes means no limit on that measure.
    const std::uint64_t bytes = std::uint64_t(ihdr.width) * ihdr.height * 4;
    if ((options.max_side && (ihdr.width > options.max_side || ihdr.height > options.max_side)) ||
        (options.max_bytes && bytes > options.max_bytes))
        return tl::unexpected(PngDecodeError{Kind::TooLarge, {}, ihdr.width, ihdr.height});
    std::size_t length = 0;
    // The library gives the exact buffer size for RGBA8 output, and image.rgba is sized to it.
    if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length)) return failed(r);
    PngPixels image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.rgba.resize(length);
    // SPNG_DECODE_TRNS turns a tRNS chunk's transparent colour into alpha in the output.
    if (int r = spng_decode_image(ctx.get(), image.rgba.data(), length, SPNG_FMT_RGBA8,
                                  SPNG_DECODE_TRNS))
        return failed(r);
    return image;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two leftover bytes are padded with '='. For 0x4D 0x61 the top three sextets are 19,
    // 22 and 4, giving "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace platform
