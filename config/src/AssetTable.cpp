/*
 * Serves the embedded table through the framework's asset interface. make_asset_source wraps the
 * table in EmbeddedAssets, whose methods only forward to it. fetch finds a path in the
 * perfect-hash map and unpacks its Brotli stream into a new string on every call, while
 * list_entries and hashes_for_page copy entries out. Nothing is cached, so calls share no state.
 */
#include "app_config/AssetTable.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace app_config {
namespace {

class EmbeddedAssets final : public atrium::AssetSource {
  public:
    explicit EmbeddedAssets(AssetTable table) : table_(table) {}

    void prepare() override { table_.prepare(); }
    std::optional<std::string> fetch(std::string_view key) const override {
        return table_.fetch(key);
    }
    std::vector<StoredAsset> list_entries() const override { return table_.list_entries(); }
    std::vector<ScriptHash> hashes_for_page(std::string_view key) const override {
        return table_.hashes_for_page(key);
    }

  private:
    // The table holds only spans and views, so this copy refers to the same constant data and
    // copies no asset bytes.
    const AssetTable table_;
};

}  // namespace

std::optional<std::string> AssetTable::fetch(std::string_view key) const {
    const auto* stored = assets.get(key);
    if (!stored) return std::nullopt;

    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    // The decoder reads the stored stream in place, and its output is taken straight from its
    // own window: each unpacked byte is copied once, into `out`.
    std::string out;
    // Example: a 3000-byte stream reserves max(6000, 4096) = 6000 bytes; a 1000-byte stream
    // reserves the 4096 minimum.
    out.reserve(std::max(kFetchReserveFactor * stored->size(), kFetchReserveMinimum));
    std::size_t available_in = stored->size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored->data());
    for (;;) {
        std::size_t available_out = 0;
        // With zero available output and no buffer, the decoder keeps what it unpacks in its own
        // window for the loop below.
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, nullptr, nullptr);
        // The output is drained before the result is checked, so the last chunk is kept when the
        // result is success.
        while (BrotliDecoderHasMoreOutput(decoder.get())) {
            std::size_t size = 0;
            const std::uint8_t* taken = BrotliDecoderTakeOutput(decoder.get(), &size);
            out.append(reinterpret_cast<const char*>(taken), size);
        }
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One stream is the whole entry: bytes after its end mean the entry is damaged.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::nullopt;  // the whole stream was given: it is cut short
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The pending output was taken above, so decoding can go on with the same input.
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

std::vector<StoredAsset> AssetTable::list_entries() const {
    std::vector<StoredAsset> out;
    out.reserve(assets.entries.size());
    // The stored bytes are still compressed; each value views the table's constant data.
    for (const auto& entry : assets.entries) out.push_back({entry.key, entry.value});
    return out;
}

std::vector<ScriptHash> AssetTable::hashes_for_page(std::string_view key) const {
    // Global hashes come first; with page_script_hashes empty, the result is exactly the global
    // list.
    std::vector<ScriptHash> out(global_script_hashes.begin(), global_script_hashes.end());
    if (const auto* own = page_script_hashes.get(key))
        out.insert(out.end(), own->begin(), own->end());
    return out;
}

std::unique_ptr<atrium::AssetSource> make_asset_source(AssetTable table) {
    return std::make_unique<EmbeddedAssets>(table);
}

}  // namespace app_config
