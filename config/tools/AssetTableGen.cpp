// Generates the embedded asset table from a front-end build directory.
//
//   asset_table_gen <build-dir> <output.cpp> [<namespace> <function>]
//
// Every file under <build-dir> becomes an entry keyed "/" + its relative path; each distinct
// content is stored once as a Brotli stream (22-bit window); every ".js" and ".mjs" file adds a
// script hash. The output defines `<namespace>::<function>()` (app_config::embedded_asset_table
// by default) returning the app_config::AssetTable over constant data. The same input always
// gives the same output, byte for byte.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CppLiteral.h"
#include "PerfectHashBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliWindowBits = 22;
constexpr int kBrotliQuality = BROTLI_MAX_QUALITY;

struct File {
    std::string path;     // "/assets/index.js"
    std::string content;  // uncompressed
};

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return static_cast<bool>(in) || in.eof();
}

std::string compress(const std::string& content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC,
                               content.size(),
                               reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string sha256(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool is_script(const std::string& path) {
    return path.ends_with(".js") || path.ends_with(".mjs");
}

int fail(const std::string& text) {
    std::cerr << "asset_table_gen: " << text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: asset_table_gen <build-dir> <output.cpp> [<namespace> <function>]\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string ns = argc == 5 ? argv[3] : "app_config";
    const std::string function = argc == 5 ? argv[4] : "embedded_asset_table";

    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail("not a directory: " + root.string());
    std::vector<File> files;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        File file;
        file.path = "/" + fs::relative(it->path(), root, ec).generic_string();
        if (!read_file(it->path(), file.content)) return fail("cannot read " + it->path().string());
        files.push_back(std::move(file));
    }
    if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.path < b.path; });

    // Each distinct content is compressed once; identical files share its stream.
    std::string blob;
    std::map<std::string, std::pair<std::size_t, std::size_t>>
        stream_of;  // content -> (offset, size)
    std::vector<std::pair<std::size_t, std::size_t>> file_stream;
    std::vector<std::string> hashes;
    for (const auto& file : files) {
        auto found = stream_of.find(file.content);
        if (found == stream_of.end()) {
            auto stream = compress(file.content);
            if (stream.empty()) return fail("cannot compress " + file.path);
            found =
                stream_of.emplace(file.content, std::make_pair(blob.size(), stream.size())).first;
            blob += stream;
        }
        file_stream.push_back(found->second);
        if (is_script(file.path)) hashes.push_back("'sha256-" + base64(sha256(file.content)) + "'");
    }
    std::sort(hashes.begin(), hashes.end());

    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    const auto index = asset_tools::build_perfect_hash(paths);
    std::vector<std::size_t> at_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) at_slot[index.slot_of[i]] = i;

    std::ostringstream out;
    out << "// Generated by asset_table_gen from the front-end build directory. Do not edit.\n"
        << "// " << files.size() << " paths, " << stream_of.size() << " streams, " << blob.size()
        << " stored bytes.\n"
        << "#include \"app_config/AssetTable.h\"\n\n"
        << "namespace " << ns << " {\nnamespace {\n\n"
        << "using Entry = app_config::MapEntry<std::string_view>;\n\n";
    out << "constexpr char kStreams[] =\n";
    asset_tools::write_literal(out, blob);
    out << ";\n\n";
    if (!files.empty()) {
        out << "constexpr Entry kEntries[] = {\n";
        for (auto i : at_slot) {
            out << "    {";
            asset_tools::write_literal(out, files[i].path, "", 1000);
            out << ", std::string_view(kStreams + " << file_stream[i].first << ", "
                << file_stream[i].second << ")},\n";
        }
        out << "};\n\nconstexpr app_config::Displacement kDisplacements[] = {\n";
        for (const auto& d : index.displacements)
            out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        out << "};\n\n";
    }
    if (!hashes.empty()) {
        out << "constexpr app_config::ScriptHash kScriptHashes[] = {\n";
        for (const auto& h : hashes)
            out << "    {app_config::ScriptHashKind::Script, \"" << h << "\"},\n";
        out << "};\n\n";
    }
    const std::string key = std::to_string(index.key) + "ULL";
    out << "}  // namespace\n\n"
        << "app_config::AssetTable " << function << "() {\n"
        << "    app_config::AssetTable table;\n"
        << "    table.assets.key = " << key << ";\n";
    if (!files.empty())
        out << "    table.assets.displacements = kDisplacements;\n    table.assets.entries = "
               "kEntries;\n";
    if (!hashes.empty()) out << "    table.global_script_hashes = kScriptHashes;\n";
    out << "    table.page_script_hashes.key = " << key << ";\n"
        << "    return table;\n}\n\n}  // namespace " << ns << "\n";

    // Written through a temporary so that a failed run leaves no half file behind.
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) return fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, output, ec);
    if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
    return 0;
}
