// A local HTTPS server for tests: a test certificate authority, a certificate for 127.0.0.1
// signed by it, and `openssl s_server -WWW` serving the files of a folder; or, given a shell
// command, s_server sending what that command writes, as it writes it, to the first client
// (whatever it asked for). Test thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/Subprocess.h"

namespace testing_support {

class TestHttpsServer {
  public:
    explicit TestHttpsServer(const std::string& answer_command = "") {
        const auto& d = certs_.path();
        write_ext(d + "/ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        shell("cd " + d +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
              "-keyout ca.key"
              " -out ca.pem -days 2 -subj /CN=tavrix-test-ca 2>/dev/null"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
              "server.key"
              " -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
              "server.pem"
              " -days 2 -extfile ext 2>/dev/null");
        port_ = free_port();
        const std::string serve =
            "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port_) + " -cert " + d +
            "/server.pem -key " + d + "/server.key";
        server_ = std::make_unique<Subprocess>(std::vector<std::string>{
            "/bin/sh", "-c",
            answer_command.empty() ? "cd " + root_.path() + " && exec " + serve + " -WWW"
                                   : "(" + answer_command + ") | " + serve});
        wait_until([&] { return accepts(); }, std::chrono::seconds(10));
    }

    [[nodiscard]] std::string url(const std::string& name) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    [[nodiscard]] std::string ca_file() const { return certs_.path() + "/ca.pem"; }
    // The folder whose files are served.
    [[nodiscard]] const std::string& root() const { return root_.path(); }

  private:
    static void write_ext(const std::string& path, const std::string& text) {
        shell("printf '%s' '" + text + "' > " + path);
    }
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        close(fd);
        return ntohs(addr.sin_port);
    }
    [[nodiscard]] bool accepts() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    TempDir certs_, root_;
    int port_ = 0;
    std::unique_ptr<Subprocess> server_;
};

}  // namespace testing_support
