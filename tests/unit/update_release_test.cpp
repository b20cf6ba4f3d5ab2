// The updater's decisions before anything is written: minisign signatures (made by minisign
// itself) against the configured key, and which release of a manifest is an update.
#include <gtest/gtest.h>

#include <cstring>

#include "atrium/UpdateRelease.h"
#include "platform/Https.h"
#include "support/UpdateSigning.h"

namespace {

using atrium::Json;
using atrium::SemVer;
using namespace atrium::update;
using testing_support::MinisignKey;

// Copies the text's characters into a byte vector, one byte per char.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Writes the text to a temporary file and runs the system base64 with -w0, so the result is one
// line with no wrapping. Signatures in these tests are passed in this encoded form.
std::string base64(const std::string& text) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.path() + "/t", text);
    return testing_support::shell("base64 -w0 " + dir.path() + "/t");
}

TEST(UpdateSignature, AcceptsItsOwnKeyAndRefusesTamperingOtherKeysAndTheLegacyForm) {
    MinisignKey key, other;
    // Signing needs the minisign tool, so the test is skipped where it is absent.
    if (!key.usable()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    testing_support::TempDir dir;
    const std::string contents = "the client folder archive";
    const auto file = dir.path() + "/update.tar.gz";
    testing_support::write_file(file, contents);
    auto pub = parse_public_key(key.pubkey_base64());
    ASSERT_TRUE(pub) << pub.error().text;

    // A false second argument gives the prehashed form with the given trusted comment, and true
    // gives the legacy form. verify_signature answers the trusted comment on success.
    const auto prehashed = key.sign(file, false, "release 9.9.9");
    const auto legacy = key.sign(file, true, "legacy release");
    const auto by_other = other.sign(file);
    auto ok = verify_signature(bytes_of(contents), prehashed, *pub);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, "release 9.9.9");

    // The legacy form signs the data itself, so its check would hold the whole download: it is
    // refused before any data is read.
    auto refused = SignatureCheck::start(legacy, *pub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the update's signature is in minisign's legacy form, which the updater refuses: "
              "sign the update in the default, prehashed form (minisign -S without -l)");

    // The signature file's text with its trusted comment changed keeps a valid file signature.
    testing_support::write_file(dir.path() + "/sig",
                                testing_support::shell("echo " + prehashed + " | base64 -d"));
    // Only the trusted comment line is rewritten by sed, while the line that signs the data stays
    // as it was. The case below must therefore be caught by the comment check rather than the data
    // check.
    const auto forged_comment = testing_support::shell(
        "sed 's/^trusted comment: .*/trusted comment: release 99/' " + dir.path() + "/sig");

    // Fed in pieces, as a download arrives, the data checks the same.
    auto check = SignatureCheck::start(prehashed, *pub);
    ASSERT_TRUE(check) << check.error().text;
    // Feeding one byte per update call is the finest split the data can take.
    for (char c : contents) check->update(bytes_of(std::string(1, c)));
    EXPECT_TRUE(check->finish());

    struct Case {
        const char* what;
        std::string data, signature, error_part;
    };
    // Each case expects its error text to contain error_part. Matching a substring keeps the
    // checks independent of any wrapping text.
    const Case cases[] = {
        {"tampered data", contents + "!", prehashed, "does not match its contents"},
        {"another key", contents, by_other, "signed by another key"},
        {"forged trusted comment", contents, base64(forged_comment + "\n"),
         "trusted comment does not match"},
        {"no signature", contents, "", "has no signature"},
        {"not base64", contents, "%%%", "not Base64"},
        {"not a signature", contents, base64("hello\n"), "not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(bytes_of(c.data), c.signature, *pub);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text.find(c.error_part), std::string::npos)
            << c.what << ": " << r.error().text;
    }
}

TEST(UpdateSignature, TheConfiguredKeyOfTheClientParses) {
    auto key = parse_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDA2Mjg3RDc0N0IzMjkxMzEKUldReGtUSjdkSD"
        "BvQnFX"
        "MUVRLzZjcUhGUDhPRGZyeHMreWN4QlRJc0RsQ1V1cmtlUFIrWEZldmgK");
    ASSERT_TRUE(key) << key.error().text;
    // The key id as minisign prints it (06287D747B329131) is stored little-endian.
    EXPECT_EQ(key->key_id[0], 0x31);
    EXPECT_EQ(key->key_id[7], 0x06);
    // Base64 text that decodes to something other than a public key is refused.
    EXPECT_FALSE(parse_public_key("bm90IGEga2V5Cg=="));
}

TEST(UpdateManifest, OnlyANewerReleaseForThisPlatformOnHttpsWithASignatureIsAnUpdate) {
    const auto current = *SemVer::parse("0.1.24");
    // Builds a manifest with exactly one platform entry, so each case controls the version, the
    // platform, the url and the signature separately.
    auto manifest = [](std::string version, std::string platform, std::string url,
                       std::string signature) {
        return Json{{"version", version},
                    {"notes", "notes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    };
    const std::string url = "https://example.test/u.tar.gz";

    // A leading "v" is accepted, and the version is reported without it as "0.2.0".
    auto newer =
        select_release(manifest("v0.2.0", "linux-x86_64", url, "sig"), kPlatformKey, current);
    ASSERT_TRUE(newer) << newer.error().text;
    // The outer result is success or error. The inner optional is empty when the manifest is valid
    // but offers no update.
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->version.to_string(), "0.2.0");
    EXPECT_EQ((*newer)->url, url);
    EXPECT_EQ((*newer)->notes, "notes");

    // An equal version, older versions, and a prerelease of the running version (which ranks below
    // 0.1.24 itself) are all valid manifests but not updates.
    for (const char* version : {"0.1.24", "0.1.23", "0.1.24-rc.1", "0.0.99"}) {
        auto r =
            select_release(manifest(version, "linux-x86_64", url, "sig"), kPlatformKey, current);
        ASSERT_TRUE(r) << version;
        EXPECT_FALSE(*r) << version << " is not newer";
    }
    struct Case {
        Json manifest;
        const char* error_part;
    };
    // Each refusal is an error rather than an empty result: a missing build for this platform, a
    // non-https url, an empty signature, an unparsable version, no platforms, or a non-object
    // manifest.
    const Case refused[] = {
        {manifest("0.2.0", "windows-x86_64", url, "sig"), "no build for linux-x86_64"},
        {manifest("0.2.0", "linux-x86_64", "http://example.test/u.tar.gz", "sig"), "not on https"},
        {manifest("0.2.0", "linux-x86_64", url, ""), "has no signature"},
        {manifest("one", "linux-x86_64", url, "sig"), "is not a version"},
        {Json{{"version", "0.2.0"}}, "has no platforms"},
        {Json::array(), "not a JSON object"},
    };
    for (const auto& c : refused) {
        auto r = select_release(c.manifest, kPlatformKey, current);
        ASSERT_FALSE(r) << c.manifest.dump();
        EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
    }
}

TEST(UpdateManifest, OnlyTheOfferedVersionNewerThanTheRunningOneIsInstalled) {
    const auto running = *SemVer::parse("0.1.24"), offered = *SemVer::parse("9.0.0");
    struct Case {
        const char* marker;
        const char* error;  // empty when the marker is right
    };
    // Only the marker's first line is read, and CRLF is accepted. Build metadata such as "+other"
    // counts as a different version here, and an empty or non-version first line is refused.
    const Case cases[] = {
        {"9.0.0\n", ""},
        {"9.0.0\r\nanything after", ""},
        {"0.1.0\n", "the update holds version 0.1.0, not the offered 9.0.0"},
        {"9.0.0+other\n", "the update holds version 9.0.0+other, not the offered 9.0.0"},
        {"", "the update's .installed marker does not name a version"},
        {"nine\n", "the update's .installed marker does not name a version"},
    };
    for (const auto& c : cases) {
        auto r = check_installed_marker(c.marker, offered, running);
        // Only the first strlen(c.error) characters of an error are compared. A success yields an
        // empty string, which must match an empty expectation.
        EXPECT_EQ(r ? std::string() : r.error().text.substr(0, std::strlen(c.error)), c.error)
            << c.marker;
    }
    // When the offered version equals the running one, the check is refused, even though the
    // marker names the offered version.
    auto same = check_installed_marker("0.1.24\n", running, running);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text,
              "the update's version 0.1.24 is not newer than the running 0.1.24");
}

TEST(UpdateManifest, VersionsFollowSemanticPrecedence) {
    // Listed in ascending order, this checks that numeric identifiers compare as numbers (beta.2 <
    // beta.11), an alphanumeric identifier outranks a numeric one (alpha.1 < alpha.beta), and a
    // prerelease ranks below its release.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                               "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                               "1.1.0",       "2.0.0"};
    // Each adjacent pair is checked in both directions, and each version against itself.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = *SemVer::parse(ascending[i]), b = *SemVer::parse(ascending[i + 1]);
        EXPECT_LT(compare(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare(b, a), 0);
        EXPECT_EQ(compare(a, a), 0);
    }
}

}  // namespace

namespace {

TEST(UpdateTransport, RefusesPlainHttpAndAnswersAnUnreachableServerWithAnError) {
    // Non-https schemes are refused by their address with the same text, whatever the host or
    // path.
    for (const char* url :
         {"http://127.0.0.1:1/latest.json", "ftp://127.0.0.1/latest.json", "file:///etc/passwd"}) {
        auto r = platform::https_get({.url = url});
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().text.find("only https addresses are allowed"), std::string::npos)
            << r.error().text;
    }
    // Port 1 on the loopback address is expected to be closed, so the https request fails with a
    // fetch error that quotes the url.
    auto closed = platform::https_get({.url = "https://127.0.0.1:1/latest.json"});
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().text.find("could not fetch \"https://127.0.0.1:1/latest.json\": "),
              std::string::npos)
        << closed.error().text;
}

}  // namespace
