#include "support/PageClock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "atrium/Config.h"
#include "support/Pcm.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace testing_support {
namespace {

using atrium::Json;
using namespace std::chrono_literals;

constexpr int kBits = 18;            // the clock's milliseconds, up to 262 s
constexpr int kColumns = kBits + 2;  // a white column, the bits, a black column
constexpr double kBeepPeriodMs = 500, kBeepMs = 100;
double beep_pitch(int n) {
    return 600.0 + 150.0 * n;
}

// SECONDS, DIR, PAUSES, STALLS, CHUNK, PAGE_TIME and SYSTEM are replaced.
constexpr const char* kPage = R"html(<!doctype html><html><body style="margin:0;overflow:hidden">
<canvas id="c" style="position:fixed;left:0;top:0"></canvas><script>
const A = window.__ATRIUM__;
const base = performance.now();
const now = () => performance.now() - base;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
const BITS = 18, COLUMNS = BITS + 2;
const c = document.getElementById("c");
c.width = innerWidth; c.height = innerHeight;
const g = c.getContext("2d");
const column = Math.floor(c.width / COLUMNS);
(function paint() {
  const t = Math.round(now());
  g.fillStyle = "#000"; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = "#fff"; g.fillRect(0, 0, column, c.height);
  for (let b = 0; b < BITS; ++b)
    if ((t >> (BITS - 1 - b)) & 1) g.fillRect((b + 1) * column, 0, column, c.height);
  requestAnimationFrame(paint);
})();
// The microphone: every sample of the time that passed, sent in order; beep n (from 1) starts
// n × 500 ms after soundBase, lasts 100 ms and has a pitch of its own.
const RATE = 48000;
let soundBase = 0, sent = 0, sending = true, startAnswer = null;
const skipped = [];
function samples(from, to) {
  const bytes = new Array((to - from) * 2);
  for (let s = from; s < to; ++s) {
    const ms = s * 1000 / RATE, n = Math.floor(ms / 500), within = ms - n * 500;
    const v = n > 0 && within < 100
      ? Math.round(16000 * Math.sin(2 * Math.PI * (600 + 150 * n) * within / 1000)) : 0;
    bytes[2 * (s - from)] = v & 0xff;
    bytes[2 * (s - from) + 1] = (v >> 8) & 0xff;
  }
  return bytes;
}
// A stall: the page's main thread is busy for a while (nothing is sent, nothing painted); then
// it sends what it held back.
const stalled = new Set();
function stallDue(since) {
  for (const [at, length] of STALLS) {
    if (since < at || stalled.has(at)) continue;
    stalled.add(at);
    const until = performance.now() + length;
    while (performance.now() < until) {}
  }
}
async function sendDue() {
  const due = Math.floor((now() - soundBase) * RATE / 1000);
  // A pause: nothing is sent, and afterwards the samples of the present.
  const since = startAnswer === null ? -1 : now() - startAnswer;
  if (PAUSES.some(([from, to]) => since >= from && since < to)) {
    if (due > sent) skipped.push([sent, due]);
    sent = due;
    return;
  }
  // Chunks of CHUNK samples each, only whole ones (as an audio graph's processor sends them),
  // or everything due up to a second a call; each with the page's time of its first sample.
  while (CHUNK ? due - sent >= CHUNK : sent < due) {
    const end = CHUNK ? sent + CHUNK : Math.min(due, sent + RATE);
    const args = { chunk: samples(sent, end) };
    if (PAGE_TIME) args.time = soundBase + sent * 1000 / RATE;
    await A.invoke("push_mic_audio_chunk", args);
    sent = end;
  }
}
async function soundLoop() {
  if (SYSTEM) return;
  while (sending) {
    if (startAnswer !== null) stallDue(now() - startAnswer);
    await sendDue();
    await sleep(10);
  }
}
// The system sound: the same beeps played through Web Audio from before the start; a beep's page
// time is when the output plays it.
// Sound plays only after a user's gesture: the test clicks the page once it has loaded.
const audio = SYSTEM ? new AudioContext({ sampleRate: RATE }) : null;
if (audio) addEventListener("click", () => audio.resume());
async function playBeeps(seconds) {
  const ctx = audio;
  for (let i = 0; i < 1000 && ctx.state !== "running"; ++i) await sleep(10);
  const first = ctx.currentTime + 0.2;
  // Under the beeps a quiet tone all along, which shows where the file's sound begins.
  const hum = ctx.createOscillator(), low = ctx.createGain();
  hum.frequency.value = 300;
  low.gain.value = 0.025;
  hum.connect(low).connect(ctx.destination);
  hum.start(first);
  hum.stop(first + seconds + 1);
  // Each beep is scheduled shortly before it plays, and its page time taken then: the output's
  // sample clock runs off the page's by hundreds of ppm, which one mapping made at the start would
  // carry into every later beep.
  const times = {};
  (async () => {
    for (let n = 1; n <= seconds * 2; ++n) {
      const at = first + n * 0.5;
      while (ctx.currentTime < at - 0.3) await sleep(20);
      const osc = ctx.createOscillator(), gain = ctx.createGain();
      osc.frequency.value = 600 + 150 * n;
      gain.gain.value = 0.5;
      osc.connect(gain).connect(ctx.destination);
      osc.start(at);
      osc.stop(at + 0.1);
      times[n] = pageTimeOf(ctx, at);
    }
  })();
  return { ctx, first, times };
}
// When the output plays the context's time: its present time now, later by the output's latency.
function pageTimeOf(ctx, contextTime) {
  const latency = (ctx.baseLatency || 0) + (ctx.outputLatency || 0);
  return now() + (contextTime - ctx.currentTime + latency) * 1000;
}
(async () => {
  const r = { width: innerWidth, height: innerHeight, column, syncs: [] };
  // The page's clock against the test's: fetches whose arrival the test notes, before the
  // recording and after it (the shortest round trip wins).
  async function syncClocks(n) {
    for (let i = r.syncs.length, end = i + n; i < end; ++i) {
      const before = now();
      await fetch("/sync?i=" + i);
      r.syncs.push([i, before, now()]);
    }
  }
  await sleep(1000);
  await syncClocks(40);
  soundBase = r.sound_base = now();
  if (SYSTEM) {
    const beeps = await playBeeps(SECONDS + 10);
    // Playing starts 3.2 s before the start: the page's output (which takes a while to come up)
    // is running when the recording begins.
    await sleep(3000);
    r.sound_base = pageTimeOf(beeps.ctx, beeps.first);
    r.beep_times = beeps.times;
    r.audio_state = beeps.ctx.state;
    r.audio_latency = [beeps.ctx.baseLatency, beeps.ctx.outputLatency];
  }
  const loop = soundLoop();
  r.start_call = now();
  r.start = await settle(A.invoke("start_local_recording", { quality: "balanced",
      recordingDir: DIR, target: null, recordMic: !SYSTEM, recordSystemAudio: SYSTEM }));
  r.start_answer = startAnswer = now();
  r.status = await A.invoke("local_recording_status", {});
  while (now() - r.start_answer < SECONDS * 1000) await sleep(10);
  sending = false;
  await loop;
  await sendDue();
  r.sent_until = SYSTEM ? now() : soundBase + sent * 1000 / RATE;
  r.skipped = skipped;
  r.stop_call = now();
  r.stop = await settle(A.invoke("stop_local_recording", {}));
  r.stop_answer = now();
  await syncClocks(40);
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
</script></body></html>)html";

double steady_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::ranges::sort(values);
    return values[values.size() / 2];
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The clock of a row of column averages (or column samples): none unless the white column
// leads and the black one ends it.
std::optional<int> clock_of(const std::uint8_t* luma) {
    if (luma[0] < 160 || luma[kColumns - 1] > 96) return std::nullopt;
    int value = 0;
    for (int b = 0; b < kBits; ++b) value = value << 1 | (luma[b + 1] >= 128 ? 1 : 0);
    return value;
}

struct Area {
    int x = 0, y = 0, column = 0;  // the barcode's left and middle row on the screen
};

// A reading good enough to time a paint: the screen is read at least this often.
constexpr double kReadingWindowMs = 12;
// A paint that takes longer than this (a few frames; 30–90 ms is usual, even with a busy loop
// per core) to reach the screen finds an X server so far behind that it holds up the capture's
// own reading of the screen too, by an unknown part of that: such frames tell nothing of where
// the recorder put them.
constexpr double kSlowScreenMs = 150;

struct Reading {
    double seen_ms = 0;  // steady time, the middle of the window in which the clock showed
    int clock = 0;
    double window_ms = 0;  // from the read before (which did not show it) to this one's answer
};

// When each clock value first showed on the screen.
class ScreenReader {
  public:
    explicit ScreenReader(Area area) : thread_([this, area] { run(area); }) {}
    ~ScreenReader() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Reading> readings() {
        std::lock_guard guard(mutex_);
        return readings_;
    }

  private:
    void run(Area area) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        const Window root = DefaultRootWindow(display);
        int last = -1;
        // The screen is sampled while the server answers: a new clock showed after the request
        // before this one and before this answer.
        double asked_before = steady_ms();
        while (!stop_) {
            const double asked = steady_ms();
            XImage* image = XGetImage(display, root, area.x, area.y, area.column * kColumns, 1,
                                      AllPlanes, ZPixmap);
            const double answered = steady_ms();
            if (image) {
                std::uint8_t luma[kColumns];
                for (int k = 0; k < kColumns; ++k) {
                    const unsigned long p = XGetPixel(image, k * area.column + area.column / 2, 0);
                    luma[k] = static_cast<std::uint8_t>(
                        (((p >> 16) & 0xff) * 3 + ((p >> 8) & 0xff) * 6 + (p & 0xff)) / 10);
                }
                XDestroyImage(image);
                if (auto clock = clock_of(luma); clock && *clock != last) {
                    std::lock_guard guard(mutex_);
                    readings_.push_back(
                        {(asked_before + answered) / 2, *clock, answered - asked_before});
                    last = *clock;
                }
            }
            asked_before = asked;
            std::this_thread::sleep_for(1ms);
        }
        XCloseDisplay(display);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards readings_
    std::vector<Reading> readings_;
    std::thread thread_;
};

double probe(const std::string& file, const std::string& stream, const std::string& entry) {
    auto text = shell("ffprobe -v error -select_streams " + stream +
                      " -show_entries stream=" + entry + " -of default=nw=1:nk=1 '" + file + "'");
    return text.empty() || text == "N/A" ? 0 : std::stod(text);
}

struct Beep {
    int number = 0;
    double at_ms = 0, length_ms = 0;  // on the sound's own time line
};

// Beeps: a run of samples above a tenth of the beep's level after at least 150 ms below it;
// its number is the pitch strongest in its middle.
std::vector<Beep> beeps_in(const std::vector<std::uint8_t>& bytes, int numbers) {
    std::vector<double> x(bytes.size() / 2);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    std::vector<Beep> beeps;
    const double loud = 1600;
    std::size_t quiet = 48000, i = 0;
    while (i < x.size()) {
        if (std::abs(x[i]) <= loud) {
            ++quiet, ++i;
            continue;
        }
        const bool onset = quiet >= 48 * 150;
        const std::size_t first = i;
        std::size_t last = i;
        // The beep lasts while no 20 ms pass without a loud sample.
        for (quiet = 0; i < x.size() && quiet < 48 * 20; ++i) {
            if (std::abs(x[i]) > loud)
                last = i, quiet = 0;
            else
                ++quiet;
        }
        if (!onset) continue;
        const std::size_t from = first + 480, to = std::min(x.size(), first + 4320);
        if (to <= from) continue;
        const std::vector<double> middle(x.begin() + static_cast<std::ptrdiff_t>(from),
                                         x.begin() + static_cast<std::ptrdiff_t>(to));
        int best = 1;
        double strongest = 0;
        for (int n = 1; n <= numbers; ++n)
            if (const double a = tone_amplitude(middle, beep_pitch(n)); a > strongest)
                strongest = a, best = n;
        beeps.push_back({best, static_cast<double>(first) / 48.0,
                         static_cast<double>(last + 1 - first) / 48.0});
    }
    return beeps;
}

}  // namespace

PageClockRecording record_page_clock(const std::string& binary, std::chrono::seconds seconds,
                                     const PageClockOptions& options) {
    PageClockRecording out;
    TempDir dir, home, runtime;
    std::string page(kPage);
    auto fill = [&](const std::string& name, const std::string& value) {
        for (auto at = page.find(name); at != std::string::npos; at = page.find(name, at + 1))
            page.replace(at, name.size(), value);
    };
    fill("SECONDS", std::to_string(seconds.count()));
    fill("DIR", Json(dir.path() + "/out").dump());
    Json pauses = Json::array(), stalls = Json::array();
    if (options.pause_to > options.pause_from)
        pauses.push_back({options.pause_from.count(), options.pause_to.count()});
    for (const auto& [from, to] : options.more_pauses) pauses.push_back({from.count(), to.count()});
    for (const auto& [at, length] : options.stalls) stalls.push_back({at.count(), length.count()});
    fill("PAUSES", pauses.dump());
    fill("STALLS", stalls.dump());
    fill("CHUNK", std::to_string(options.chunk_samples));
    fill("PAGE_TIME", options.page_time ? "true" : "false");
    fill("SYSTEM", options.system_sound ? "true" : "false");

    std::mutex mutex;  // guards syncs and report
    std::map<int, double> syncs;
    std::string report;
    TinyHttpServer server([&](const HttpRequest& request) {
        const double at = steady_ms();
        const auto path = request.path.substr(0, request.path.find('?'));
        std::lock_guard guard(mutex);
        if (path == "/sync") syncs[std::stoi(request.path.substr(request.path.find('=') + 1))] = at;
        if (path == "/report") report = request.body;
        if (path == "/" || path == "/index.html") return HttpAnswer{.body = page};
        return HttpAnswer{.body = "<!doctype html><html><body></body></html>"};
    });
    const std::string time_line = dir.path() + "/time-line";
    Subprocess client({binary}, {"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url(),
                                 "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                                 "TAVRIX_RECORDING_TIME_LINE_FOR_TESTING=" + time_line});
    std::string window;
    client.wait_while_running(
        [&] {
            window = shell("xdotool search --onlyvisible --pid " + std::to_string(client.pid()) +
                           " --name '^Tavrix$' 2>/dev/null | head -n1");
            return !window.empty();
        },
        30s);
    auto finish = [&](std::string error) {
        out.error = std::move(error);
        client.send_signal(SIGTERM);
        client.wait_for_exit(30s);
        out.client_log = client.stderr_text();
        return out;
    };
    if (window.empty()) return finish("the client's window did not show");
    const std::string info = shell("xwininfo -id " + window);
    auto number_after = [&](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + key.size()));
    };
    const int left = number_after("Absolute upper-left X:"),
              top = number_after("Absolute upper-left Y:"), height = number_after("Height:");

    Json r;
    std::vector<Reading> readings;
    const bool loaded = client.wait_while_running(
        [&] {
            std::lock_guard guard(mutex);
            return !syncs.empty();
        },
        30s);
    if (!loaded) return finish("the client did not load the page from the test's server");
    // A gesture, which lets the page play sound.
    if (options.system_sound)
        shell("xdotool mousemove --window " + window + " 20 20 click 1 2>/dev/null");
    {
        // The page's barcode spans its window; its columns are as wide as the page makes them.
        const int width = number_after("Width:");
        std::optional<ScreenReader> reader(std::in_place,
                                           Area{left, top + height / 2, width / kColumns});
        const bool done = client.wait_while_running(
            [&] {
                std::lock_guard guard(mutex);
                return !report.empty();
            },
            seconds + 90s);
        readings = reader->readings();
        reader.reset();
        if (!done) return finish("the page did not report in time");
        std::lock_guard guard(mutex);
        r = Json::parse(report);
    }
    if (options.system_sound && r.value("audio_state", "") != "running")
        return finish("the page could not play sound: " + r.value("audio_state", "none"));
    if (!r["start"].contains("ok") || !r["stop"].contains("ok"))
        return finish("the recording failed: " + r.dump());
    const std::string file = r["status"]["output_path"].get<std::string>();

    // The page's clock on the steady clock: the sync whose round trip was shortest.
    double k = 0, shortest = 1e9;
    for (const auto& s : r["syncs"]) {
        const int i = s[0].get<int>();
        const double before = s[1].get<double>(), after = s[2].get<double>();
        std::lock_guard guard(mutex);
        if (syncs.contains(i) && after - before < shortest)
            shortest = after - before, k = syncs[i] - (before + after) / 2;
    }

    const double start_answer = r["start_answer"].get<double>();
    const double start_call = r["start_call"].get<double>();
    out.start_call_ms = start_answer - start_call;
    // The screen during the start call: the new clocks shown, and the longest time without one
    // (from the call, or the last clock before it, to the answer).
    {
        double last_seen = start_call + k;
        for (const auto& reading : readings) {
            if (reading.seen_ms <= start_call + k) continue;
            if (reading.seen_ms >= start_answer + k) break;
            ++out.start_paints;
            out.start_paint_gap_ms = std::max(out.start_paint_gap_ms, reading.seen_ms - last_seen);
            last_seen = reading.seen_ms;
        }
        out.start_paint_gap_ms = std::max(out.start_paint_gap_ms, start_answer + k - last_seen);
    }
    const double stop_call = r["stop_call"].get<double>();
    const double sound_base = r["sound_base"].get<double>();
    const int column = r["column"].get<int>();
    out.requested_s = (stop_call - start_answer) / 1000;
    out.file_s = probe(file, "v:0", "duration");
    out.sound_s = probe(file, "a:0", "duration");
    // Where the client's time line began and ended (a client without the note leaves these 0).
    if (std::ifstream in(time_line); in) {
        long long origin_ns = 0, end_ns = 0;
        if (in >> origin_ns >> end_ns) {
            const double origin = origin_ns / 1e6 - k, end = end_ns / 1e6 - k;  // page clock
            out.client_span_s = (end - origin) / 1000;
            out.origin_after_answer_ms = origin - start_answer;
            out.end_after_stop_ms = end - stop_call;
        }
    }
    const double video_start_ms = 1000 * probe(file, "v:0", "start_time");
    const double sound_start_ms = 1000 * probe(file, "a:0", "start_time");

    // The clock in each frame: the barcode's row band averaged per column. The file's pictures
    // carry their own times (a picture that repeats the one before is not written again), so
    // they are read back at the file's 30 a second, each shown till the next one's time.
    const std::string gray = dir.path() + "/clock.gray";
    shell(
        fmt::format("ffmpeg -v error -y -i '{}' -fps_mode cfr -r 30 -vf "
                    "crop={}:8:{}:{},scale={}:1:flags=area -f rawvideo -pix_fmt gray '{}'",
                    file, column * kColumns, left, top + height / 2 - 4, kColumns, gray));
    const auto rows = read_file(gray);
    // When each clock reached the screen, as the reader saw it: the paint latency of that clock,
    // where the reader looked often enough to tell; and how long it stayed there (till the next
    // clock showed, where that too was timed).
    std::map<int, double> latency_of, shown_for;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading& reading = readings[i];
        if (reading.window_ms > kReadingWindowMs) continue;
        latency_of.emplace(reading.clock, reading.seen_ms - (reading.clock + k));
        if (i + 1 < readings.size() && readings[i + 1].window_ms <= kReadingWindowMs)
            shown_for.emplace(reading.clock, readings[i + 1].seen_ms - reading.seen_ms);
    }
    std::map<int, std::vector<double>> picture, picture_low, sound, latency;
    // Only a frame that shows a new clock tells when the picture changed: a screen that is not
    // repainted for a while shows its last clock in every frame meanwhile, rightly.
    int shown = -1;
    for (std::size_t i = 0; (i + 1) * kColumns <= rows.size(); ++i) {
        const auto clock = clock_of(rows.data() + i * kColumns);
        if (!clock) continue;
        const double at = video_start_ms + static_cast<double>(i) * 1000.0 / 30.0;
        // The first frame shows what the screen held, however long before.
        if (shown < 0) {
            out.first_frame_age_ms = start_answer + at - *clock;
            shown = *clock;
            continue;
        }
        if (std::exchange(shown, *clock) == *clock) continue;
        const auto seen = latency_of.find(*clock);
        if (seen == latency_of.end()) continue;  // on the screen between two readings
        const int second = static_cast<int>(at / 1000);
        latency[second].push_back(seen->second);
        const auto shown = shown_for.find(*clock);
        if (seen->second <= kSlowScreenMs && shown != shown_for.end()) {
            const double late = at - (*clock - start_answer) - seen->second;
            picture[second].push_back(late);
            picture_low[second].push_back(late - shown->second);
        }
    }

    // The beeps.
    const std::string raw = dir.path() + "/sound.raw";
    shell("ffmpeg -v error -y -i '" + file + "' -vn -ac 1 -ar 48000 -f s16le '" + raw + "'");
    const double sent_until = r["sent_until"].get<double>();
    const int numbers = static_cast<int>((stop_call - sound_base) / kBeepPeriodMs) + 2;
    std::map<int, Beep> found;
    const auto sound_bytes = read_file(raw);
    for (const Beep& beep : beeps_in(sound_bytes, numbers)) found.emplace(beep.number, beep);
    // The file's sound up to its first sample above a 60th of full scale.
    out.leading_silence_ms = sound_start_ms + static_cast<double>(sound_bytes.size() / 2) / 48.0;
    for (std::size_t i = 0; i + 1 < sound_bytes.size(); i += 2)
        if (std::abs(static_cast<std::int16_t>(sound_bytes[i] | sound_bytes[i + 1] << 8)) > 500) {
            out.leading_silence_ms = sound_start_ms + static_cast<double>(i / 2) / 48.0;
            break;
        }
    // The samples a pause left out: a beep among them was never sent.
    std::vector<std::pair<double, double>> skipped;
    if (r.contains("skipped"))
        for (const auto& range : r["skipped"])
            skipped.emplace_back(range[0].get<double>() / 48.0, range[1].get<double>() / 48.0);
    const Json* beep_times = r.contains("beep_times") ? &r["beep_times"] : nullptr;
    for (int n = 1; n <= numbers; ++n) {
        // On the page's clock; a beep of the output where the page noted it when it scheduled it.
        const std::string key = std::to_string(n);
        if (beep_times && !beep_times->contains(key)) continue;  // never scheduled
        const double sent_at =
            beep_times ? (*beep_times)[key].get<double>() : sound_base + n * kBeepPeriodMs;
        const double from = n * kBeepPeriodMs, to = from + kBeepMs;  // of the page's sound
        if (std::any_of(skipped.begin(), skipped.end(),
                        [&](const auto& s) { return s.first < to && from < s.second; }))
            continue;
        // Wholly sent: the page's last samples are those due when it last sent, a call's way
        // before the stop call.
        if (sent_at < start_answer || sent_at + kBeepMs > std::min(stop_call, sent_until)) continue;
        ++out.beeps_sent;
        auto beep = found.find(n);
        if (beep == found.end()) {
            out.beeps_missing.push_back(n);
            out.beep_notes += fmt::format("beep {} is missing, sent {:.3f} s after the answer; ", n,
                                          (sent_at - start_answer) / 1000);
            continue;
        }
        const double at = sound_start_ms + beep->second.at_ms;
        if (beep->second.length_ms < kBeepMs - 10) {
            out.beeps_cut.push_back(n);
            out.beep_notes += fmt::format("beep {} is {:.0f} ms long at {:.3f} s of the file; ", n,
                                          beep->second.length_ms, at / 1000);
        }
        const double off = at - (sent_at - start_answer);
        sound[static_cast<int>(at / 1000)].push_back(off);
        if (std::isnan(out.worst_beep_ms) || std::abs(off) > std::abs(out.worst_beep_ms))
            out.worst_beep_ms = off, out.worst_beep_s = (sent_at - start_answer) / 1000;
    }

    // Every second with a beep or a timed paint; a second of a screen too slow to time its paints
    // has no picture (NaN).
    auto values_in = [](std::map<int, std::vector<double>>& by_second, int second) {
        return median(by_second.contains(second) ? by_second[second] : std::vector<double>{});
    };
    std::set<int> measured;
    for (const auto& [second, values] : latency) measured.insert(second);
    for (const auto& [second, values] : sound) measured.insert(second);
    for (const int second : measured)
        out.seconds.push_back({second, values_in(picture, second), values_in(sound, second),
                               values_in(latency, second), values_in(picture_low, second)});
    if (readings.empty()) return finish("the page's clock was never read on the screen");
    if (rows.empty()) return finish("the file's picture could not be read");
    return finish("");
}

double sound_from_picture_ms(const PageClockSecond& s) {
    if (s.sound_ms > s.picture_ms) return s.sound_ms - s.picture_ms;
    if (s.sound_ms < s.picture_low_ms) return s.picture_low_ms - s.sound_ms;
    return 0;
}

std::string describe(const PageClockRecording& r) {
    std::ostringstream text;
    text << fmt::format(
        "file {:.3f} s (sound {:.3f} s) for {:.3f} s requested; the client's time line {:.3f} s, "
        "from {:+.0f} ms after the start's answer to {:+.0f} ms after the stop call; the first "
        "picture {:.0f} ms older than its place; beeps sent {}, missing {}, cut {}; the start "
        "call {:.0f} ms, {} new clocks on the screen meanwhile, the longest time without one "
        "{:.0f} ms; sound from {:.0f} ms of the file on\n",
        r.file_s, r.sound_s, r.requested_s, r.client_span_s, r.origin_after_answer_ms,
        r.end_after_stop_ms, r.first_frame_age_ms, r.beeps_sent, r.beeps_missing.size(),
        r.beeps_cut.size(), r.start_call_ms, r.start_paints, r.start_paint_gap_ms,
        r.leading_silence_ms);
    if (!r.beep_notes.empty()) text << "  " << r.beep_notes << "\n";
    text << fmt::format(
        "  the beep farthest from its page time: {:+.1f} ms, {:.3f} s after the "
        "start's answer\n",
        r.worst_beep_ms, r.worst_beep_s);
    for (const auto& s : r.seconds)
        text << fmt::format(
            "  second {:2}: picture {:+6.1f} ms (read as late as {:+6.1f} ms), sound {:+6.1f} ms "
            "(paint latency {:.1f} ms)\n",
            s.second, s.picture_ms, s.picture_low_ms, s.sound_ms, s.latency_ms);
    return text.str();
}

}  // namespace testing_support
