// The generated table of a small fixture front-end: its entries, streams and script hashes,
// fetch, and serving it to the pages (paths, fallbacks, content types, the 500 answer).
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app_config/AssetTable.h"
#include "atrium/Assets.h"
#include "atrium/Log.h"

namespace fixture_assets {
app_config::AssetTable table();
}

namespace {

using app_config::AssetTable;
using atrium::log::Level;

// Reads a fixture file byte for byte from the directory the build passes in, so served and fetched
// bytes can be compared with the file on disk.
std::string fixture_file(const std::string& path) {
    std::ifstream in(std::string(TAVRIX_FIXTURE_FRONTEND) + path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << path;
    return out.str();
}

// A hashed module path from the fixture, used below as the entry to damage and to serve.
constexpr const char* kModule = "/assets/index-Q7xk2PzA.js";

// The fixture table with the stream of `path` replaced by `stream` (kept alive by the holder).
struct DamagedTable {
    // A writable copy of the fixture entries; each value is a string_view, and the damaged one
    // views stream, so this holder must outlive any use of table.
    std::vector<app_config::MapEntry<std::string_view>> entries;
    std::string stream;
    AssetTable table;

    // Every entry whose key equals path gets the damaged stream; an unknown path leaves the table
    // as built.
    DamagedTable(std::string_view path, std::string damaged) : stream(std::move(damaged)) {
        table = fixture_assets::table();
        entries.assign(table.assets.entries.begin(), table.assets.entries.end());
        for (auto& e : entries)
            if (e.key == path) e.value = stream;
        table.assets.entries = entries;
    }
};

std::string_view stored(const AssetTable& table, std::string_view path) {
    // get hands back the stored compressed stream, not fetched bytes; a missing path gives an
    // empty view.
    const auto* s = table.assets.get(path);
    return s ? *s : std::string_view();
}

TEST(AssetTable, HoldsEveryFixtureFileByItsPathAndFetchesItsBytes) {
    const auto table = fixture_assets::table();
    // The fixture front-end has 14 files, two of them identical (see the next tests).
    EXPECT_EQ(table.assets.entries.size(), 14u);
    for (const char* path :
         {"/index.html", kModule, "/assets/worker-Zz81.mjs", "/locales/ru/common.json",
          "/favicon.png", "/backgrounds/waves.svg", "/docs/index.html"}) {
        // fetch unpacks the stored stream, so equality with the file on disk checks the whole
        // decode path.
        auto bytes = table.fetch(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, fixture_file(path)) << path;
    }
    // Every call unpacks again into a fresh buffer.
    EXPECT_EQ(table.fetch(kModule), table.fetch(kModule));
}

// fetch does no normalising: a changed letter case, a missing leading slash, a directory or the
// root all answer none.
TEST(AssetTable, FetchAnswersNoneForMissingKeysAndLetterCaseThatDiffers) {
    const auto table = fixture_assets::table();
    for (const char* key :
         {"/missing.js", "/Index.html", "/INDEX.HTML", "index.html", "/assets", "/"})
        EXPECT_FALSE(table.fetch(key)) << key;
}

// Identical files are stored once: both paths view the same bytes at the same address, while files
// with different content do not share.
TEST(AssetTable, IdenticalFilesShareOneStoredStream) {
    const auto table = fixture_assets::table();
    auto a = stored(table, "/assets/lang-en-Xa1k9QwE.js");
    auto b = stored(table, "/assets/lang-copy-Yb2Lm4Rt.js");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(table.fetch("/assets/lang-en-Xa1k9QwE.js"),
              table.fetch("/assets/lang-copy-Yb2Lm4Rt.js"));
    EXPECT_NE(stored(table, "/locales/en/common.json").data(),
              stored(table, "/locales/ru/common.json").data());
}

// With a 22-bit window, 22 - 17 = 5 shifted left one bit, plus the set bit 0, gives 0x0B in the
// low nibble; the high nibble is not checked.
TEST(AssetTable, StreamsDeclareA22BitWindow) {
    // The first byte of a Brotli stream holds WBITS: 0x?B with bit 0 set and bits 1-3 = 22 - 17.
    for (const auto& entry : fixture_assets::table().assets.entries)
        EXPECT_EQ(static_cast<unsigned char>(entry.value[0]) & 0x0F, 0x0B) << entry.key;
}

// Each text is 53 characters: two quotes, "sha256-" and 44 base64 characters; the list is sorted
// and a repeated hash appears twice.
TEST(AssetTable, ScriptHashesCoverEveryScriptSortedWithRepeatsKept) {
    const auto table = fixture_assets::table();
    std::vector<std::string_view> texts;
    for (const auto& h : table.global_script_hashes) {
        EXPECT_EQ(h.kind, app_config::ScriptHashKind::Script);
        EXPECT_EQ(h.text.size(), 53u) << h.text;
        texts.push_back(h.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string_view>{
                         "'sha256-JupM2+SFpOpz91dszbPhe/PMfRLe9SSW7ESIRctN8EQ='",
                         "'sha256-KH/k2FAFYMkCZLUb7+TB+dC9zgkUS07AHal7+asxaj0='",
                         "'sha256-KH/k2FAFYMkCZLUb7+TB+dC9zgkUS07AHal7+asxaj0='",
                         "'sha256-q2AwHntGvlBdKLxRADJA1RxsufQ3fGCiCHjOLIuo5Vs='"}));
    // Both a known page and an unknown one get the same four global hashes.
    EXPECT_EQ(table.hashes_for_page("/index.html").size(), 4u);
    EXPECT_EQ(table.hashes_for_page("/nothing.html").size(), 4u);
}

// list_entries keeps the slot order of the entries and hands out views of the stored streams, not
// copies.
TEST(AssetTable, ListsEveryEntryInSlotOrder) {
    const auto table = fixture_assets::table();
    auto listed = table.list_entries();
    ASSERT_EQ(listed.size(), table.assets.entries.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].path, table.assets.entries[i].key);
        EXPECT_EQ(listed[i].stored.data(), table.assets.entries[i].value.data());
    }
}

// Each kind of damage, including extra bytes after a complete stream, makes only the damaged entry
// unreadable; the others still fetch.
TEST(AssetTable, ABrokenStreamAnswersNone) {
    const auto good = std::string(stored(fixture_assets::table(), kModule));
    const std::map<std::string, std::string> damage = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"trailing bytes", good + "xyz"},
        {"garbage", std::string(64, '\x5a')},
    };
    for (const auto& [what, bytes] : damage) {
        DamagedTable damaged(kModule, bytes);
        EXPECT_FALSE(damaged.table.fetch(kModule)) << what;
        EXPECT_TRUE(damaged.table.fetch("/index.html")) << what;
    }
}

// An asset many times the decoder's 4 MiB window comes back whole and byte for byte, from a
// stream that packs well and from one that hardly packs at all.
TEST(AssetTable, AnAssetLargerThanTheWindowComesBackByteForByte) {
    // A fixed seed keeps the noise the same on every run; 9 << 20 is 9 MiB, over twice the 4 MiB
    // window.
    std::mt19937 random(5);
    std::string noise(9 << 20, '\0'), text;
    for (auto& c : noise) c = char(random());
    // Repeating short lines give a text that packs well, against the random bytes that hardly pack
    // at all.
    while (text.size() < (9u << 20))
        text += "line " + std::to_string(text.size() % 977) + " of a long text\n";
    for (const std::string* content : {&noise, &text}) {
        std::string stream(BrotliEncoderMaxCompressedSize(content->size()), '\0');
        std::size_t size = stream.size();
        // Quality 1 keeps the encode quick; window 22 matches the window the table's own streams
        // declare.
        ASSERT_TRUE(BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, content->size(),
                                          reinterpret_cast<const std::uint8_t*>(content->data()),
                                          &size, reinterpret_cast<std::uint8_t*>(stream.data())));
        // Shrinks the buffer from the worst-case bound to the bytes actually written.
        stream.resize(size);
        // The damage holder is reused only to swap a new stream in for the module's.
        DamagedTable table(kModule, stream);
        auto fetched = table.table.fetch(kModule);
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->size(), content->size());
        // EXPECT_TRUE on the comparison keeps a failure from printing both 9 MiB strings.
        EXPECT_TRUE(*fetched == *content);
    }
}

// ---- Serving -------------------------------------------------------------------------------

struct Served {
    // The response answered and the log records written while it was being served.
    platform::SchemeResponse response;
    std::vector<atrium::log::Record> records;
    // "<absent>" lets a test check with EXPECT_EQ that a header was not sent at all.
    std::string header(std::string_view name) const {
        for (const auto& h : response.headers)
            if (h.name == name) return h.value;
        return "<absent>";
    }
};

Served serve(const AssetTable& table, const std::string& url) {
    auto source = app_config::make_asset_source(table);
    atrium::log::ScopedCapture capture;
    // The records are copied out while the capture is still in scope.
    Served out{atrium::serve_app_request(*source, url, "atrium://localhost"),
               capture.sink().records()};
    return out;
}

struct ServingCase {
    std::string url;
    std::string file;  // the fixture file whose bytes are served
    std::string type;
    // Fallbacks tried in turn are path.html, path/index.html and index.html, so 3 means the root
    // page answered.
    int fallbacks;  // debug records written before the file was found
};

// A query or fragment ends the path at whichever of "?" and "#" comes first; escapes such as %7A
// and %5C are decoded before the lookup; "/index" is found on its first fallback (1) and "/docs"
// on its second (2).
TEST(ServeAppRequest, AnswersPathsWithTheirFileTypeAndFallbacks) {
    const std::string o = "atrium://localhost";
    const ServingCase cases[] = {
        {o + "/", "/index.html", "text/html", 0},
        {o, "/index.html", "text/html", 0},
        {o + "/index.html", "/index.html", "text/html", 0},
        {o + kModule + "?v=3&x=1#top", kModule, "text/javascript", 0},
        {o + kModule + "#frag?not-a-query", kModule, "text/javascript", 0},
        {o + "/desktop-remote-frame", "/index.html", "text/html", 3},
        {o + "/pre-join/room-42", "/index.html", "text/html", 3},
        {o + "/index", "/index.html", "text/html", 1},
        {o + "/docs", "/docs/index.html", "text/html", 2},
        {o + "/locales/en/", "/index.html", "text/html", 3},
        {o + "/assets/index-Q7xk2P%7AA.js", kModule, "text/javascript", 0},
        {o + "/assets%5Cindex-Q7xk2PzA.js", kModule, "text/javascript", 0},
        {o + "//assets//index-Q7xk2PzA.js", kModule, "text/javascript", 0},
        {o + "/./assets/./index-Q7xk2PzA.js", kModule, "text/javascript", 0},
        {o + "/INDEX.HTML", "/index.html", "text/html", 3},
        {o + "/assets/missing-4f2a.js", "/index.html", "text/html", 3},
        {o + "/assets/index-B3mN9dLe.css", "/assets/index-B3mN9dLe.css", "text/css", 0},
        {o + "/assets/worker-Zz81.mjs", "/assets/worker-Zz81.mjs", "text/javascript", 0},
        {o + "/locales/en/common.json", "/locales/en/common.json", "application/json", 0},
        {o + "/site.webmanifest", "/site.webmanifest", "text/html", 0},
        {o + "/sitemap.xml", "/sitemap.xml", "text/xml", 0},
        {o + "/backgrounds/waves.svg", "/backgrounds/waves.svg", "image/svg+xml", 0},
        {o + "/favicon.png", "/favicon.png", "image/png", 0},
        {o + "/robots.txt", "/robots.txt", "text/plain", 0},
    };
    const auto table = fixture_assets::table();
    for (const auto& c : cases) {
        auto served = serve(table, c.url);
        EXPECT_EQ(served.response.status, 200) << c.url;
        EXPECT_EQ(served.response.body, fixture_file(c.file)) << c.url;
        EXPECT_EQ(served.header("Content-Type"), c.type) << c.url;
        // The allowed origin echoes the origin passed to serve_app_request, and no page gets a
        // Content-Security-Policy header.
        EXPECT_EQ(served.header("Access-Control-Allow-Origin"), "atrium://localhost") << c.url;
        EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff") << c.url;
        EXPECT_EQ(served.header("Content-Security-Policy"), "<absent>") << c.url;
        int debug = 0;
        for (const auto& r : served.records) {
            EXPECT_EQ(r.level, Level::Debug) << c.url << ": " << r.text;
            EXPECT_EQ(r.target, "atrium::protocol::asset");
            ++debug;
        }
        EXPECT_EQ(debug, c.fallbacks) << c.url;
    }
}

// Only the exact origin is served: another host, a host that merely starts the same, a port, user
// info, upper-case letters or another scheme each get 403 with no headers and an empty body.
TEST(ServeAppRequest, RefusesEveryOtherOriginWithAnEmpty403) {
    const auto table = fixture_assets::table();
    for (const char* url :
         {"atrium://other/index.html", "atrium://localhostile/index.html", "atrium://localhost:80/",
          "atrium://user@localhost/", "atrium://LOCALHOST/", "https://example.com/assets/x.js"}) {
        auto served = serve(table, url);
        EXPECT_EQ(served.response.status, 403) << url;
        EXPECT_TRUE(served.response.headers.empty()) << url;
        EXPECT_EQ(served.response.body, "") << url;
    }
}

// The record names the path without its slashes, and the trailing slash of the request is dropped
// from each fallback name.
TEST(ServeAppRequest, WritesOneDebugRecordBeforeEachFallback) {
    auto served = serve(fixture_assets::table(), "atrium://localhost/desktop-remote-frame/");
    std::vector<std::string> texts;
    for (const auto& r : served.records) texts.push_back(r.text);
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            "Asset `desktop-remote-frame` not found; fallback to desktop-remote-frame.html",
            "Asset `desktop-remote-frame` not found; fallback to desktop-remote-frame/index.html",
            "Asset `desktop-remote-frame` not found; fallback to index.html"}));
    // A "%" without two hexadecimal digits after it stays in the path.
    served = serve(fixture_assets::table(), "atrium://localhost/a%zz%4");
    ASSERT_FALSE(served.records.empty());
    EXPECT_EQ(served.records[0].text, "Asset `a%zz%4` not found; fallback to a%zz%4.html");
}

// A stream that fails to unpack counts as missing, so the fallbacks run on to index.html and the
// answer is still 200.
TEST(ServeAppRequest, ABrokenStreamCountsAsMissingAndTheFallbacksGoOn) {
    DamagedTable damaged(kModule, "not brotli");
    auto served = serve(damaged.table, std::string("atrium://localhost") + kModule);
    EXPECT_EQ(served.response.status, 200);
    EXPECT_EQ(served.response.body, fixture_file("/index.html"));
    EXPECT_EQ(served.header("Content-Type"), "text/html");
}

// With index.html unreadable the fallbacks have nowhere to end, so the answer is 500 in plain
// text; the body names the decoded path (%20 becomes a space), or "index.html" for the root.
TEST(ServeAppRequest, AnswersPlainText500WhenTheIndexPageIsBroken) {
    DamagedTable damaged("/index.html", "not brotli");
    for (auto [url, path] :
         {std::pair{"atrium://localhost/assets/gone%20away.js", "assets/gone away.js"},
          std::pair{"atrium://localhost/", "index.html"}}) {
        auto source = app_config::make_asset_source(damaged.table);
        atrium::log::ScopedCapture capture;
        // A different origin here shows the allowed-origin header echoes whatever origin is passed
        // in, also on the error answer.
        auto response = atrium::serve_app_request(*source, url, "http://localhost:5173");
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.body, std::string("asset not found: ") + path);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& h : response.headers) headers.emplace_back(h.name, h.value);
        EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/plain"},
                               {"Access-Control-Allow-Origin", "http://localhost:5173"},
                               {"X-Content-Type-Options", "nosniff"}}));
        // Exactly one Error record is written per failed request, with the same text as the body.
        auto errors = capture.sink().matching("asset not found: ");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, Level::Error);
        EXPECT_EQ(errors[0].text, response.body);
    }
}

}  // namespace
