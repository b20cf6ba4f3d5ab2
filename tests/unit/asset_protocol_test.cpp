// The asset protocol's pure parts: table keys, content types, and the text form of pages.
#include <gtest/gtest.h>

#include <map>

#include "atrium/Assets.h"

namespace {

using namespace std::string_literals;

// The cases show the rules: a leading slash is added, runs of slashes collapse, backslashes become
// slashes, "." segments and a trailing slash are dropped (the root stays "/"), and ".." is kept as
// it is.
TEST(AssetKey, NormalisesSeparatorsAndDotSegments) {
    const std::pair<std::string, std::string> cases[] = {
        {"index.html", "/index.html"},
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"assets/index-DjEhJWWQ.js", "/assets/index-DjEhJWWQ.js"},
        {"//assets//index-DjEhJWWQ.js", "/assets/index-DjEhJWWQ.js"},
        {"assets\\index-DjEhJWWQ.js", "/assets/index-DjEhJWWQ.js"},
        {"/./assets/./x.js/", "/assets/x.js"},
        {"a/../b", "/a/../b"},
        {".", "/"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(atrium::asset_key(path), key) << path;
}

TEST(ChooseMimeType, SniffsTheSignaturesTheTableReliesOnAndFallsBackToTheExtension) {
    // Bytes to sniff, the path whose extension is the fallback, and the expected type.
    struct Case {
        std::string bytes, path, type;
    };
    // Literals ending in s are std::string literals, so embedded NUL bytes count toward the
    // length; a plain char literal would stop at the first NUL.
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n rest"s, "/logo.png", "image/png"},
        {"wOFF\0\1\0\0"s, "/a.woff", "application/font-woff"},
        {"wOF2\0\1\0\0"s, "/a.woff2", "application/font-woff"},
        {"\0\1\0\0\0\x12\0\x80"s, "/a.ttf", "application/font-sfnt"},
        {"OTTO\0\x0B"s, "/a.otf", "application/font-sfnt"},
        {"\0asm\1\0\0\0"s, "/ort/ort-wasm-simd-threaded.wasm", "application/wasm"},
        {"\0\0\1\0\1\0\x10\x10"s, "/favicon.ico", "image/vnd.microsoft.icon"},
        {"<!doctype html><html>", "/index.html", "text/html"},
        {"\n  <!DOCTYPE HTML>\n<html>", "/index.html", "text/html"},
        {"<!doctype html><html>", "/assets/missing.js", "text/html"},  // the sniffed type wins
        {"<?xml version=\"1.0\"?><urlset/>", "/sitemap.xml", "text/xml"},
        {"\xEF\xBB\xBF  <?XML version=\"1.0\"?>", "/feed", "text/xml"},
        {"<?xml version=\"1.0\"?><svg/>", "/backgrounds/waves.svg",
         "image/svg+xml"},  // never sniffed
        {"\x89PNG\r\n\x1A\n", "/odd.svg", "image/svg+xml"},
        {"GIF89a", "/a.gif", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "/a.jpg", "image/jpeg"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "/a.webp", "image/webp"},
        {"%PDF-1.7", "/a.pdf", "application/pdf"},
        {"\0\0\0\x20"
         "ftypisom"s,
         "/a.mp4", "video/mp4"},
        {"\xEF\xBB\xBF"
         "body{}",
         "/a.css", "text/css"},  // "text/plain" from the sniffer: extension
        {"export default 1;", "/assets/a.js", "text/javascript"},
        {"export default 1;", "/ort/ort.mjs", "text/javascript"},
        {"body{}", "/assets/index.css", "text/css"},
        {"{\"a\":1}", "/locales/en/common.json", "application/json"},
        {"{\"name\":\"x\"}", "/site.webmanifest", "text/html"},
        {"\x10\0\0\0ORTM\0\0"s, "/models/denoiser_model.ort", "text/html"},
        {"\x1C\0\0\0TFL3"s, "/models/selfie_segmenter.tflite", "text/html"},
        {"User-agent: *", "/robots.txt", "text/plain"},
        {"a,b", "/x.csv", "text/csv"},
        {"{}", "/x.jsonld", "application/ld+json"},
        {"x", "/x.JS", "text/html"},  // extensions match with their letter case
        {"x", "/LICENSE", "text/html"},
        {"x", "/dir.d/file", "text/html"},
        {"<div class=x>", "/fragment.txt", "text/html"},
        {"<divx>", "/fragment.txt", "text/plain"},
    };
    // The sniffed type wins where a signature matches, except for .svg; otherwise the extension
    // decides, case-sensitively, and "text/html" is the last resort (see "/x.JS" and "/LICENSE").
    for (const auto& c : cases)
        EXPECT_EQ(atrium::choose_mime_type(c.bytes, c.path), c.type) << c.path;
}

// A table of plain files, for what the fixture table cannot hold.
class PlainAssets final : public atrium::AssetSource {
  public:
    // Only fetch matters to resolve_asset here; it looks files up by their exact key.
    explicit PlainAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<std::string> fetch(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        return it == files_.end() ? std::nullopt : std::optional(it->second);
    }
    // No listing and no page hashes; this source exists only to feed bytes the fixture table
    // cannot hold.
    std::vector<atrium::StoredAsset> list_entries() const override { return {}; }
    std::vector<atrium::ScriptHash> hashes_for_page(std::string_view) const override { return {}; }

  private:
    std::map<std::string, std::string> files_;
};

// "/" resolves to /index.html; the lone \xFF and the cut-short \xE2\x82 each become one EF BF BD
// replacement, while the complete two-byte sequence \xD0\x9F is kept, and the .js file is passed
// through untouched.
TEST(ResolveAsset, PagesAreServedAsValidUtf8AndOtherFilesUnchanged) {
    PlainAssets assets({{"/index.html", "<!doctype html>\xFF<p>\xE2\x82</p>\xD0\x9F"},
                        {"/raw.js", "x\xFF"},
                        {"/page.html", "<!doctype html>ok \xF0\x9F\x99\x82"}});
    auto page = atrium::resolve_asset(assets, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->bytes, "<!doctype html>\xEF\xBF\xBD<p>\xEF\xBF\xBD</p>\xD0\x9F");
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_FALSE(page->csp_header);
    auto script = atrium::resolve_asset(assets, "raw.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->bytes, "x\xFF");
    // Through the ".html" fallback, the page is still read as text; valid text is unchanged.
    auto fallback = atrium::resolve_asset(assets, "/page");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->bytes, "<!doctype html>ok \xF0\x9F\x99\x82");
}

// Escapes are decoded to bytes and then read as UTF-8, so %FF, an invalid byte, becomes EF BF BD
// and the lookup finds the key spelled with that replacement.
TEST(ResolveAsset, DecodesPercentEscapesAsLossyUtf8) {
    PlainAssets assets(
        {{"/\xD0\xBF\xD1\x80\xD0\xB8.txt", "ru"}, {"/\xEF\xBF\xBD.txt", "replaced"}});
    auto ru = atrium::resolve_asset(assets, "/%D0%BF%D1%80%D0%B8.txt");
    ASSERT_TRUE(ru);
    EXPECT_EQ(ru->bytes, "ru");
    auto bad = atrium::resolve_asset(assets, "/%FF.txt");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->bytes, "replaced");
    // The error text names the key with its leading and trailing slashes dropped: "/x/" is
    // reported as "x".
    auto missing = atrium::resolve_asset(PlainAssets({}), "/x/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "asset not found: x");
}

}  // namespace
