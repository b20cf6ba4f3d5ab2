// Test keys and signatures made by Debian's minisign, so that the updater is proven against the
// real format rather than against a writer of our own. Test thread only.
#pragma once

#include <fstream>
#include <string>

#include "support/Subprocess.h"

namespace testing_support {

class MinisignKey {
  public:
    MinisignKey() {
        shell("minisign -G -W -p " + pub() + " -s " + sec() + " </dev/null >/dev/null 2>&1");
    }
    [[nodiscard]] bool usable() const { return std::ifstream(pub()).good(); }
    // The configured form: Base64 of the public-key file.
    [[nodiscard]] std::string pubkey_base64() const { return shell("base64 -w0 " + pub()); }
    // Base64 of the signature file of `file`: prehashed, or the legacy form.
    [[nodiscard]] std::string sign(const std::string& file, bool legacy = false,
                                   const std::string& trusted_comment = "test release") const {
        const auto sig = file + ".minisig";
        shell("rm -f " + sig + "; minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() +
              " -m " + file + " -x " + sig + " -t '" + trusted_comment +
              "' </dev/null >/dev/null 2>&1");
        return shell("base64 -w0 " + sig + " 2>/dev/null");
    }

  private:
    [[nodiscard]] std::string pub() const { return dir_.path() + "/key.pub"; }
    [[nodiscard]] std::string sec() const { return dir_.path() + "/key.sec"; }
    TempDir dir_;
};

inline void write_file(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace testing_support
