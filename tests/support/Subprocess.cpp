/*
 * Runs a child program for tests. The constructor spawns it as leader of its own process group,
 * with standard error going to a temporary file. running polls it without blocking and keeps its
 * exit code once reaped, and kill_now and the destructor kill the whole group.
 */
#include "support/Subprocess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env) {
    char tmpl[] = "/tmp/tavrix-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    stderr_path_ = tmpl;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) {
        // The name keeps its '=', so "PATH=..." removes only entries starting with "PATH=" and not
        // "PATHS=..."; the override then goes at the end.
        auto name = e.substr(0, e.find('=') + 1);
        std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name); });
        envs.push_back(e);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group id 0 makes the child lead a new group whose id is its own pid, which is what
    // kill(-pid_) in kill_now reaches.
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy of the descriptor, so the parent's copy can close right away.
    close(fd);
}

Subprocess::~Subprocess() {
    kill_now();
    unlink(stderr_path_.c_str());
}

std::optional<int> Subprocess::wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    wait_until([&] { return !running(); }, limit);
    return code_;
}

bool Subprocess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // WNOHANG answers 0 while the child still runs; a child ended by a signal is reaped with code_
    // left empty.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        return false;
    }
    return true;
}

void Subprocess::kill_now() {
    if (running()) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        // The child is reaped here without setting code_, so wait_for_exit answers none after a
        // kill.
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }
}

void Subprocess::send_signal(int signal) {
    if (running()) ::kill(pid_, signal);
}

std::string Subprocess::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 4096> buf;
        while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tavrix-test-XXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    shell("rm -rf '" + path_ + "'");
}

}  // namespace testing_support
