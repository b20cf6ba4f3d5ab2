#include "capture_spike/CaptureSpike.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "local_recording/PageFolder.h"
#include "platform/ImageEncoding.h"

namespace app_lib::capture_spike {
namespace {

using platform::fail;
using platform::Result;

constexpr const char* kPanicText = "поток захвата спайка панически завершился";

// 60000 ms as "60", 50 ms as "0.05".
std::string seconds_text(std::chrono::milliseconds d) {
    std::string text = std::to_string(d.count() / 1000);
    if (auto ms = d.count() % 1000; ms != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms));
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

}  // namespace

std::string spike_file_name(std::uint32_t n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u", n);
    return std::string("capture-spike-") + digits + ".png";
}

Result<std::unique_ptr<SpikeCapture>> SpikeCapture::create(SpikeFlags flags) {
    return std::unique_ptr<SpikeCapture>(new SpikeCapture(std::move(flags)));
}

Result<void> SpikeCapture::handle_frame(const platform::Frame& frame,
                                        platform::FrameControl& control) {
    const std::uint32_t n = flags_.counter->fetch_add(1);
    if (n >= flags_.count) {
        control.stop();
        return {};
    }
    const std::string name = spike_file_name(n);
    auto pixels = platform::frame_pixels(frame);
    if (!pixels) return tl::unexpected(pixels.error());
    auto png = platform::encode_png(*pixels, frame.width(), frame.height());
    if (!png) return tl::unexpected(png.error());
    if (auto written = flags_.output_dir->replace_file(name, *png); !written)
        return fail(local_recording::place_error_text(written.error()));
    flags_.saved->with_locked([&](std::vector<std::string>& saved) {
        saved.push_back(flags_.output_dir->path_of(name));
    });
    if (n + 1 >= flags_.count) control.stop();
    return {};
}

Result<std::vector<std::string>> run_capture_spike(const std::optional<std::string>& window_title,
                                                   const std::string& output_dir,
                                                   std::uint32_t count, std::stop_token stop) {
    // An empty folder is the current one: nothing is created and the files keep bare names.
    auto folder = local_recording::create_page_folder(output_dir);
    if (!folder) return tl::unexpected(folder.error());
    SpikeFlags flags{std::make_shared<const platform::Folder>(std::move(*folder)), count,
                     std::make_shared<std::atomic<std::uint32_t>>(0),
                     std::make_shared<SavedPaths>()};
    auto saved = flags.saved;

    platform::CaptureSource source;
    if (window_title) {
        auto window = platform::find_capture_window(*window_title);
        if (!window)
            return fail("окно, содержащее '" + *window_title +
                        "', не найдено: " + window.error().text);
        source = *window;
    } else {
        auto monitor = platform::primary_monitor();
        if (!monitor) return fail("не удалось получить главный монитор: " + monitor.error().text);
        source = *monitor;
    }

    auto ran = platform::run_capture(source, platform::CaptureSettings{},
                                     platform::handler_kind<SpikeCapture>(std::move(flags)),
                                     std::move(stop));
    if (!ran) return fail("захват не удался: " + ran.error().text);
    if (saved.use_count() > 1)
        return std::vector<std::string>{};  // the handler still holds the list
    return saved->with_locked([](std::vector<std::string>& paths) { return std::move(paths); });
}

Result<std::vector<std::string>> capture_spike_grab_frames(
    const std::optional<std::string>& window_title_contains, const std::string& output_dir,
    std::uint32_t count, std::chrono::milliseconds limit) {
    struct Outcome {
        std::mutex mutex;  // guards done and result
        std::condition_variable cv;
        bool done = false;
        Result<std::vector<std::string>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    std::stop_source stop;
    std::thread worker;
    try {
        worker = std::thread([=, token = stop.get_token()] {
            Result<std::vector<std::string>> result;
            // Our code does not throw; a library that does ends the worker abnormally.
            try {
                result = run_capture_spike(window_title_contains, output_dir, count, token);
            } catch (...) {
                result = fail(kPanicText);
            }
            std::lock_guard guard(outcome->mutex);
            outcome->result = std::move(result);
            outcome->done = true;
            outcome->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return fail(std::string("не удалось запустить поток захвата спайка: ") + e.what());
    }
    bool in_time = false;
    {
        std::unique_lock lock(outcome->mutex);
        in_time = outcome->cv.wait_for(lock, limit, [&] { return outcome->done; });
    }
    if (!in_time) stop.request_stop();
    worker.join();
    if (in_time) return std::move(outcome->result);
    const std::size_t saved = outcome->result ? outcome->result->size() : 0;
    return fail("захват не завершился за " + seconds_text(limit) +
                " с, сохранено кадров: " + std::to_string(saved));
}

}  // namespace app_lib::capture_spike
