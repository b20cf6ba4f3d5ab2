// Start-up and idle memory of the built client beside a bare window (startup_bare_window: GTK,
// one web view, a small page), started alternately on a private display (Xvfb 1920x1080, no
// window manager) with one private session bus. Each program keeps a home folder of its own
// (its cache folder inside it) for all its runs and gets an empty runtime folder each run; its
// first start, with empty caches, is printed as round 0 and left out of the medians, which are
// those of the later starts, the start of every day:
//   mapped   from the start of the process to its first top-level window being mapped;
//   painted  to the last change of that window's pixel at half its width, a third of its
//            height (the colour it keeps), sampled every 5 ms until the memory is read;
//   PSS, private  9 s after the start, summed over the process tree (web, network and sandbox
//            helpers included): Pss and Private_Clean + Private_Dirty of smaps_rollup.
// Prints every run, then the medians of each program and the client's ratios and differences.
// Usage: startup_bench [rounds]   (default 3, after round 0; each round runs both programs,
// about 20 s)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMemoryAt = 9s;
constexpr auto kSamplePeriod = 5ms;
constexpr auto kEndLimit = 5s;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string self_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Starts `argv` with `env` as the whole environment; the child's output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    execve(args[0], args.data(), vars.data());
    _exit(127);
}

std::string which(const std::string& name) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

// ---- The process tree ------------------------------------------------------------------------

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        out[pid] = ppid;
    }
    closedir(proc);
    return out;
}

// `root` and every process below it.
std::vector<pid_t> tree(pid_t root) {
    const auto all = parents();
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : all)
            if (ppid == out[i]) out.push_back(pid);
    return out;
}

struct Memory {
    double pss_mb = 0, private_mb = 0;
    int processes = 0;
};

Memory memory_of(pid_t root) {
    Memory m;
    for (pid_t pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        bool counted = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string key;
            long kb = 0;
            if (!(fields >> key >> kb)) continue;  // the first line names the range
            if (key == "Pss:") {
                m.pss_mb += kb / 1024.0;
                if (!std::exchange(counted, true)) ++m.processes;
            }
            if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_mb += kb / 1024.0;
        }
    }
    return m;
}

// Ends the program (SIGTERM, an orderly end for both), then whatever of its tree is left.
// The bench is the subreaper of the tree, so every process of it is reaped here.
void end_tree(pid_t root) {
    auto members = tree(root);
    kill(root, SIGTERM);
    const auto deadline = Clock::now() + kEndLimit;
    auto alive = [](pid_t pid) { return kill(pid, 0) == 0; };
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (std::none_of(members.begin(), members.end(), alive)) return;
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    for (pid_t pid : members)
        if (alive(pid)) kill(pid, SIGKILL);
    for (int i = 0; i < 250 && std::any_of(members.begin(), members.end(), alive); ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(20ms);
    }
}

// ---- The display -----------------------------------------------------------------------------

struct PrivateDisplay {
    pid_t server = 0;
    std::string name;
    ::Display* x = nullptr;
};

std::optional<PrivateDisplay> start_display() {
    int n = 150;
    while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
           access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
        ++n;
    PrivateDisplay d;
    d.name = ":" + std::to_string(n);
    d.server =
        spawn({which("Xvfb"), d.name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {});
    for (int i = 0; i < 100 && !d.x; ++i) {
        std::this_thread::sleep_for(50ms);
        d.x = XOpenDisplay(d.name.c_str());
    }
    if (!d.x) return std::nullopt;
    XSelectInput(d.x, DefaultRootWindow(d.x), SubstructureNotifyMask);
    return d;
}

// A private session bus for every run, configured as the tests' buses are (it starts no
// service installed on the machine); answers its address.
std::optional<std::string> start_bus(pid_t& pid) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
        execlp("dbus-daemon", "dbus-daemon", "--config-file=" TAVRIX_TEST_BUS_CONFIG, "--nofork",
               "--print-address", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    if (address.empty()) return std::nullopt;
    return address;
}

std::optional<pid_t> window_pid(::Display* x, Window w) {
    Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<pid_t> out;
    if (XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1)
        out = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
}

int ignore_x_errors(::Display*, XErrorEvent*) {
    return 0;
}

// ---- One run ---------------------------------------------------------------------------------

struct Run {
    std::optional<double> mapped, painted;
    Memory memory;
};

Run run_once(PrivateDisplay& display, const std::string& program, const std::string& home,
             const std::string& bus) {
    const std::string runtime = home + "/runtime";
    std::filesystem::remove_all(runtime);
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env = {
        "DISPLAY=" + display.name,
        "HOME=" + home,
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "NO_AT_BRIDGE=1",
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    while (XPending(display.x)) {  // what earlier runs left
        XEvent e;
        XNextEvent(display.x, &e);
    }

    Run run;
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, env);
    Window window = 0;
    int width = 0, height = 0;
    std::optional<unsigned long> last;
    const auto memory_at = start + kMemoryAt;
    while (Clock::now() < memory_at) {
        while (XPending(display.x)) {
            XEvent e;
            XNextEvent(display.x, &e);
            if (e.type != MapNotify || window) continue;
            if (window_pid(display.x, e.xmap.window) != pid) continue;
            run.mapped = seconds_since(start);
            window = e.xmap.window;
            XWindowAttributes a;
            XGetWindowAttributes(display.x, window, &a);
            width = a.width;
            height = a.height;
        }
        if (window) {
            XImage* image =
                XGetImage(display.x, window, width / 2, height / 3, 1, 1, AllPlanes, ZPixmap);
            if (image) {
                const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
                XDestroyImage(image);
                if (pixel != last) {
                    last = pixel;
                    run.painted = seconds_since(start);
                }
            }
            std::this_thread::sleep_for(kSamplePeriod);
        } else {
            pollfd fd{ConnectionNumber(display.x), POLLIN, 0};
            poll(&fd, 1, 5);
        }
    }
    run.memory = memory_of(pid);
    end_tree(pid);
    return run;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Summary {
    std::vector<double> mapped, painted, pss, priv;
    void add(const Run& r) {
        if (r.mapped) mapped.push_back(*r.mapped);
        if (r.painted) painted.push_back(*r.painted);
        pss.push_back(r.memory.pss_mb);
        priv.push_back(r.memory.private_mb);
    }
};

std::string figure(const std::optional<double>& v) {
    char text[32];
    if (!v) return "never";
    std::snprintf(text, sizeof text, "%.3f s", *v);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string dir = self_dir();
    const std::string client = dir + "/../app/tavrix";
    const std::string bare = dir + "/startup_bare_window";
    for (const auto& p : {client, bare}) {
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "not built: %s\n", p.c_str());
            return 1;
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    XSetErrorHandler(ignore_x_errors);  // a window may go between its map and a query
    auto display = start_display();
    if (!display) {
        std::fprintf(stderr, "the private display did not start (Xvfb)\n");
        return 1;
    }
    pid_t bus_pid = 0;
    auto bus = start_bus(bus_pid);
    if (!bus) {
        std::fprintf(stderr, "the private session bus did not start (dbus-daemon)\n");
        kill(display->server, SIGTERM);
        return 1;
    }
    std::printf("display %s, %d rounds, bare window and client alternately\n",
                display->name.c_str(), rounds);

    std::string homes[2];
    for (auto& home : homes) {
        char home_template[] = "/tmp/startup-bench.XXXXXX";
        home = mkdtemp(home_template);
    }
    Summary bare_runs, client_runs;
    for (int round = 0; round <= rounds; ++round) {
        for (const bool is_client : {false, true}) {
            const Run r = run_once(*display, is_client ? client : bare, homes[is_client], *bus);
            if (round > 0) (is_client ? client_runs : bare_runs).add(r);
            std::printf(
                "%-6s round %d: mapped %s, painted %s, PSS %.1f MB, private %.1f MB (%d "
                "processes)\n",
                is_client ? "client" : "bare", round, figure(r.mapped).c_str(),
                figure(r.painted).c_str(), r.memory.pss_mb, r.memory.private_mb,
                r.memory.processes);
            std::fflush(stdout);
        }
    }

    auto line = [](const char* what, const std::vector<double>& client,
                   const std::vector<double>& bare, const char* unit) {
        const double c = median(client), b = median(bare);
        std::printf("%-8s client %8.3f %s  bare %8.3f %s  ratio %.2f  difference %+.3f %s\n", what,
                    c, unit, b, unit, b > 0 ? c / b : 0.0, c - b, unit);
    };
    for (const auto& home : homes) std::filesystem::remove_all(home);
    std::printf("medians of the later starts:\n");
    line("mapped", client_runs.mapped, bare_runs.mapped, "s ");
    line("painted", client_runs.painted, bare_runs.painted, "s ");
    line("PSS", client_runs.pss, bare_runs.pss, "MB");
    line("private", client_runs.priv, bare_runs.priv, "MB");

    kill(bus_pid, SIGTERM);
    XCloseDisplay(display->x);
    kill(display->server, SIGTERM);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return 0;
}
