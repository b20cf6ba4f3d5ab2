#include "app_config/AssetTable.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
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
    const AssetTable table_;
};

}  // namespace

std::optional<std::string> AssetTable::fetch(std::string_view key) const {
    const auto* stored = assets.get(key);
    if (!stored) return std::nullopt;

    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    out.reserve(stored->size());
    std::uint8_t in_buffer[kFetchBufferSize];
    std::uint8_t out_buffer[kFetchBufferSize];
    std::size_t consumed = 0;  // bytes of the stored stream moved into in_buffer so far
    std::size_t available_in = 0;
    const std::uint8_t* next_in = in_buffer;
    for (;;) {
        if (available_in == 0 && consumed < stored->size()) {
            available_in = std::min(kFetchBufferSize, stored->size() - consumed);
            std::memcpy(in_buffer, stored->data() + consumed, available_in);
            consumed += available_in;
            next_in = in_buffer;
        }
        std::size_t available_out = sizeof out_buffer;
        std::uint8_t* next_out = out_buffer;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_buffer), sizeof out_buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One stream is the whole entry: bytes after its end mean the entry is damaged.
                if (available_in != 0 || consumed != stored->size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (consumed == stored->size()) return std::nullopt;  // the stream is cut short
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

std::vector<StoredAsset> AssetTable::list_entries() const {
    std::vector<StoredAsset> out;
    out.reserve(assets.entries.size());
    for (const auto& entry : assets.entries) out.push_back({entry.key, entry.value});
    return out;
}

std::vector<ScriptHash> AssetTable::hashes_for_page(std::string_view key) const {
    std::vector<ScriptHash> out(global_script_hashes.begin(), global_script_hashes.end());
    if (const auto* own = page_script_hashes.get(key))
        out.insert(out.end(), own->begin(), own->end());
    return out;
}

std::unique_ptr<atrium::AssetSource> make_asset_source(AssetTable table) {
    return std::make_unique<EmbeddedAssets>(table);
}

}  // namespace app_config
