// Loopback capture over PulseAudio. The system source records the default sink's monitor. The
// process source records, for every sink input that the process tree plays, a monitor stream
// of that sink input alone, and mixes those streams; it follows sink inputs that appear, pause
// or end while it runs. Each source has its own connection and loop thread.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackPacketQueue.h"
#include "ProcStat.h"
#include "PulseConnection.h"
#include "platform/LoopbackAudio.h"
#include "platform/PcmMixer.h"

namespace platform {
namespace {

using linux_x11::LoopbackPacketQueue;
using linux_x11::operation_error;
using linux_x11::OperationEnd;
using linux_x11::pulse_error;
using linux_x11::PulseConnection;
using linux_x11::PulseLock;

constexpr std::chrono::milliseconds kLimit = kLoopbackOperationLimit;
// Asks for a packet about every 10 ms, the period of a shared-mode output device.
constexpr std::uint32_t kFragmentBytes = kLoopbackSampleRate / 100 * kLoopbackBytesPerFrame;
// A stream of the process tree this far behind the others stops holding the mix back.
constexpr std::uint64_t kMaxMixLagFrames = kLoopbackSampleRate / 20;  // 50 ms
// How far up the parent chain a sink input's process may be from the target process.
constexpr int kMaxTreeDepth = 128;

pa_buffer_attr loopback_buffer() {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    return attr;
}

pa_stream* new_loopback_stream(pa_context* context, const char* name) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16LE;
    format.rate = kLoopbackSampleRate;
    format.channels = static_cast<std::uint8_t>(kLoopbackChannels);
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return pa_stream_new(context, name, &format, &map);
}

// Takes every fragment the stream holds and hands it to take(bytes, hole); a hole in the
// stream arrives as zeros. False when the stream cannot be read.
template <typename Take>
bool drain(pa_stream* stream, Take take) {
    for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0) return false;
        if (size == 0) return true;
        std::vector<std::uint8_t> bytes(size);
        if (data) std::memcpy(bytes.data(), data, size);
        pa_stream_drop(stream);
        take(std::move(bytes), data == nullptr);
    }
}

// Cork (pause) or uncork a stream and wait for the server's answer.
Result<void> set_corked(PulseConnection& c, pa_stream* stream, bool corked,
                        const std::string& what) {
    bool ok = false;
    auto end = c.wait_operation(
        pa_stream_cork(stream, corked ? 1 : 0, &PulseConnection::store_stream_success, &ok),
        kLimit);
    if (end == OperationEnd::Done && ok) return {};
    return fail(operation_error(c, end, "pa_stream_cork", what + (corked ? ", pause" : ", resume"),
                                kLimit));
}

// Whether `pid` is `root` or one of its descendants.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
    for (int depth = 0; depth < kMaxTreeDepth && pid > 0; ++depth) {
        if (pid == root) return true;
        auto stat = linux_x11::read_proc_stat(pid);
        if (!stat) return false;
        pid = stat->parent;
    }
    return false;
}

// ---- the system source ----------------------------------------------------------------------

class SystemLoopback final : public LoopbackBackend {
  public:
    SystemLoopback(std::shared_ptr<PulseConnection> connection, std::string source,
                   pa_stream* stream)
        : connection_(std::move(connection)), source_(std::move(source)), stream_(stream) {}

    ~SystemLoopback() override {
        PulseLock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Result<void> initialize() override {
        PulseLock lock(*connection_);
        pa_stream_set_state_callback(stream_, &SystemLoopback::on_state, this);
        pa_stream_set_read_callback(stream_, &SystemLoopback::on_read, this);
        pa_stream_set_overflow_callback(stream_, &SystemLoopback::on_overflow, this);
        // The server moves the stream to the new default output's monitor when the default
        // changes: what it captured there counts afresh.
        pa_stream_set_moved_callback(stream_, &SystemLoopback::on_moved, this);
        pa_buffer_attr attr = loopback_buffer();
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0)
            return fail(pulse_error(*connection_, "pa_stream_connect_record", source_));
        auto state = [&] { return pa_stream_get_state(stream_); };
        connection_->wait([&] { return state() != PA_STREAM_CREATING; }, kLimit);
        if (state() == PA_STREAM_READY) {
            streaming_ = true;
            return {};
        }
        return fail(operation_error(
            *connection_,
            state() == PA_STREAM_CREATING ? OperationEnd::TimedOut : OperationEnd::Failed,
            "pa_stream_connect_record", source_, kLimit));
    }

    // The stream's own signal (its read callback) serves as the event and as the capture service.
    Result<void> create_event() override { return {}; }
    Result<void> get_capture_service() override { return {}; }

    Result<void> start() override {
        PulseLock lock(*connection_);
        running_ = true;
        auto r = set_corked(*connection_, stream_, false, source_);
        if (!r) running_ = false;
        return r;
    }

    bool wait_for_packet(std::chrono::milliseconds limit) override { return queue_.wait(limit); }

    Result<LoopbackPacket> read_packet(std::vector<std::uint8_t>& queue) override {
        return queue_.pop(queue);
    }

    Result<void> stop() override {
        PulseLock lock(*connection_);
        running_ = false;
        auto r = set_corked(*connection_, stream_, true, source_);
        queue_.clear();
        return r;
    }

  private:
    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<SystemLoopback*>(userdata);
        if (self->streaming_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self->queue_.fail("recording of " + self->source_ +
                              " ended: " + self->connection_->last_error());
        }
        self->connection_->signal();
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<SystemLoopback*>(userdata);
        bool ok = drain(stream, [&](std::vector<std::uint8_t> bytes, bool hole) {
            // The server may still send what it captured before a pause had taken effect.
            if (!self->running_) return;
            self->queue_.push(std::move(bytes), hole || std::exchange(self->overflowed_, false),
                              std::exchange(self->moved_, false));
        });
        if (!ok)
            self->queue_.fail(pulse_error(*self->connection_, "pa_stream_peek", self->source_));
    }

    static void on_overflow(pa_stream*, void* userdata) {
        static_cast<SystemLoopback*>(userdata)->overflowed_ = true;
    }

    static void on_moved(pa_stream*, void* userdata) {
        static_cast<SystemLoopback*>(userdata)->moved_ = true;
    }

    std::shared_ptr<PulseConnection> connection_;
    const std::string source_;  // the monitor source recorded first
    pa_stream* stream_;         // under the loop lock, like the two flags below
    bool streaming_ = false;    // connected: a failure from now on is the stream's failure
    bool running_ = false;      // started: fragments are kept
    bool overflowed_ = false;   // audio was lost before the next fragment
    bool moved_ = false;        // the stream moved before the next fragment
    LoopbackPacketQueue queue_;
};

class PulseDevice final : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, std::string monitor)
        : connection_(std::move(connection)), monitor_(std::move(monitor)) {}

    Result<LoopbackClient> activate_loopback() override {
        PulseLock lock(*connection_);
        pa_stream* stream = new_loopback_stream(connection_->context(), "Tavrix loopback");
        if (!stream) return fail(pulse_error(*connection_, "pa_stream_new", monitor_));
        return LoopbackClient(std::make_unique<SystemLoopback>(connection_, monitor_, stream));
    }

  private:
    std::shared_ptr<PulseConnection> connection_;
    const std::string monitor_;
};

// ---- the process source ---------------------------------------------------------------------

class ProcessLoopback final : public LoopbackBackend {
  public:
    ProcessLoopback(std::shared_ptr<PulseConnection> connection, std::uint32_t pid)
        : connection_(std::move(connection)),
          pid_(pid),
          label_("process " + std::to_string(pid)),
          mixer_(kLoopbackChannels, kMaxMixLagFrames) {}

    ~ProcessLoopback() override {
        PulseLock lock(*connection_);
        connection_->set_failure_handler(nullptr);
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        for (pa_operation* op : lookups_) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        for (auto& [index, tap] : taps_) release(*tap);
    }

    // The activation: follow the server's sink inputs from now on.
    Result<void> subscribe() {
        PulseLock lock(*connection_);
        connection_->set_failure_handler([this] {
            queue_.fail("connection to the sound server (" + PulseConnection::server_label() +
                        ") lost: " + connection_->last_error());
        });
        pa_context_set_subscribe_callback(connection_->context(), &ProcessLoopback::on_event, this);
        bool ok = false;
        auto end = connection_->wait_operation(
            pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                 &PulseConnection::store_success, &ok),
            kLimit);
        if (end == OperationEnd::Done && ok) return {};
        return fail(
            operation_error(*connection_, end, "pa_context_subscribe", "sink inputs", kLimit));
    }

    // Taps the sink inputs the tree plays now and waits until their streams are connected.
    Result<void> initialize() override {
        PulseLock lock(*connection_);
        phase_ = Phase::Prepared;
        auto end = connection_->wait_operation(
            pa_context_get_sink_input_info_list(connection_->context(),
                                                &ProcessLoopback::on_sink_input, this),
            kLimit);
        if (end != OperationEnd::Done) {
            phase_ = Phase::Activated;
            return fail(operation_error(*connection_, end, "pa_context_get_sink_input_info_list",
                                        label_, kLimit));
        }
        connection_->wait(
            [&] {
                for (auto& [index, tap] : taps_)
                    if (pa_stream_get_state(tap->stream) == PA_STREAM_CREATING) return false;
                return true;
            },
            kLimit);
        return {};
    }

    Result<void> create_event() override { return {}; }
    Result<void> get_capture_service() override { return {}; }

    Result<void> start() override {
        PulseLock lock(*connection_);
        Phase before = std::exchange(phase_, Phase::Running);  // taps made from now on run at once
        if (auto r = cork_all(false); !r) {
            phase_ = before;
            return r;
        }
        return {};
    }

    bool wait_for_packet(std::chrono::milliseconds limit) override { return queue_.wait(limit); }

    Result<LoopbackPacket> read_packet(std::vector<std::uint8_t>& queue) override {
        return queue_.pop(queue);
    }

    Result<void> stop() override {
        PulseLock lock(*connection_);
        phase_ = Phase::Stopped;
        auto result = cork_all(true);
        mixer_ = PcmMixer(kLoopbackChannels, kMaxMixLagFrames);
        queue_.clear();
        return result;
    }

  private:
    // Activated -> initialize -> Prepared -> start -> Running -> stop -> Stopped -> start ...
    enum class Phase { Activated, Prepared, Running, Stopped };

    // The monitor stream of one sink input of the tree.
    struct Tap {
        ProcessLoopback* owner;
        std::uint32_t sink_input;
        pa_stream* stream;
        bool overflowed = false;  // audio was lost before its next fragment
    };

    static std::string tap_label(std::uint32_t sink_input) {
        return "sink input " + std::to_string(sink_input);
    }

    static void release(Tap& tap) {
        pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
        pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(tap.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(tap.stream))) pa_stream_disconnect(tap.stream);
        pa_stream_unref(tap.stream);
    }

    // Lock held, outside the taps' own callbacks: drops the taps whose stream has ended and
    // the finished look-ups.
    void sweep() {
        std::erase_if(taps_, [&](auto& entry) {
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(entry.second->stream))) return false;
            release(*entry.second);
            mixer_.leave(entry.first);
            return true;
        });
        std::erase_if(lookups_, [](pa_operation* op) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
            pa_operation_unref(op);
            return true;
        });
    }

    // Lock held: pauses or resumes every tap. The lock is let go while the server answers, and
    // callbacks may add or drop taps meanwhile, so this works on its own references. A tap that
    // ended meanwhile is no failure.
    Result<void> cork_all(bool corked) {
        sweep();
        std::vector<std::pair<std::uint32_t, pa_stream*>> streams;
        for (auto& [index, tap] : taps_) streams.emplace_back(index, pa_stream_ref(tap->stream));
        Result<void> result;
        for (auto [index, stream] : streams) {
            if (result) {
                auto r = set_corked(*connection_, stream, corked, tap_label(index));
                if (!r && PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) result = r;
            }
            pa_stream_unref(stream);
        }
        return result;
    }

    void drop_tap(std::uint32_t sink_input) {
        auto it = taps_.find(sink_input);
        if (it == taps_.end()) return;
        release(*it->second);
        taps_.erase(it);
        mixer_.leave(sink_input);
    }

    static void on_event(pa_context* context, pa_subscription_event_type_t type,
                         std::uint32_t index, void* userdata) {
        auto* self = static_cast<ProcessLoopback*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        if (self->phase_ == Phase::Activated) return;
        self->sweep();
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->drop_tap(index);
            return;
        }
        if (pa_operation* op = pa_context_get_sink_input_info(
                context, index, &ProcessLoopback::on_sink_input, self))
            self->lookups_.push_back(op);
    }

    static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol,
                              void* userdata) {
        auto* self = static_cast<ProcessLoopback*>(userdata);
        if (eol == 0 && info) self->consider(*info);
        self->connection_->signal();
    }

    void consider(const pa_sink_input_info& info) {
        const char* pid_text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
        std::uint32_t pid = 0;
        if (!pid_text) return;
        auto [end, ec] = std::from_chars(pid_text, pid_text + std::strlen(pid_text), pid);
        if (ec != std::errc() || !in_process_tree(pid, pid_)) return;
        // A paused sink input delivers nothing: it must not hold the mix back meanwhile.
        if (info.corked) mixer_.leave(info.index);
        auto it = taps_.find(info.index);
        if (it != taps_.end()) {
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(it->second->stream))) return;
            drop_tap(info.index);  // ended when the sink input moved to another sink: tap it again
        }
        attach(info.index);
    }

    void attach(std::uint32_t sink_input) {
        pa_stream* stream = new_loopback_stream(connection_->context(), "Tavrix process loopback");
        if (!stream) return;
        auto tap = std::make_unique<Tap>(Tap{this, sink_input, stream});
        pa_stream_set_monitor_stream(stream, sink_input);
        pa_stream_set_state_callback(stream, &ProcessLoopback::on_tap_state, tap.get());
        pa_stream_set_read_callback(stream, &ProcessLoopback::on_tap_read, tap.get());
        pa_stream_set_overflow_callback(stream, &ProcessLoopback::on_tap_overflow, tap.get());
        pa_buffer_attr attr = loopback_buffer();
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (phase_ != Phase::Running)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
        // No source: the server records the monitor of the sink that plays this sink input.
        if (pa_stream_connect_record(stream, nullptr, &attr, flags) < 0) {
            release(*tap);
            return;
        }
        taps_[sink_input] = std::move(tap);
    }

    static void on_tap_state(pa_stream* stream, void* userdata) {
        auto* tap = static_cast<Tap*>(userdata);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            tap->owner->mixer_.leave(tap->sink_input);
        tap->owner->connection_->signal();
    }

    static void on_tap_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* tap = static_cast<Tap*>(userdata);
        ProcessLoopback& self = *tap->owner;
        bool lost = std::exchange(tap->overflowed, false);
        std::vector<std::int16_t> samples;
        bool ok = drain(stream, [&](std::vector<std::uint8_t> bytes, bool hole) {
            // The server may still send what it captured before a pause had taken effect.
            if (self.phase_ != Phase::Running) return;
            lost = lost || hole;
            samples.resize(bytes.size() / sizeof(std::int16_t));
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
            self.mixer_.write(tap->sink_input, samples);
        });
        if (!ok) self.mixer_.leave(tap->sink_input);
        std::vector<std::int16_t> ready = self.mixer_.take_ready();
        if (ready.empty()) {
            tap->overflowed = lost;
            return;
        }
        std::vector<std::uint8_t> bytes(ready.size() * sizeof(std::int16_t));
        std::memcpy(bytes.data(), ready.data(), bytes.size());
        self.queue_.push(std::move(bytes), lost);
    }

    static void on_tap_overflow(pa_stream*, void* userdata) {
        static_cast<Tap*>(userdata)->overflowed = true;
    }

    std::shared_ptr<PulseConnection> connection_;
    const std::uint32_t pid_;
    const std::string label_;
    // Under the loop lock:
    Phase phase_ = Phase::Activated;
    std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;  // by sink input index
    std::vector<pa_operation*> lookups_;                  // sink input look-ups under way
    PcmMixer mixer_;
    LoopbackPacketQueue queue_;
};

}  // namespace

Result<void> init_audio_thread() {
    return {};
}

Result<std::unique_ptr<AudioDevice>> default_render_device() {
    auto connection = PulseConnection::connect(kLimit);
    if (!connection) return tl::unexpected(connection.error());
    PulseLock lock(**connection);
    struct Found {
        bool found = false;
        std::string monitor;
    } found;
    const char* sink = "@DEFAULT_SINK@";
    auto end = (*connection)
                   ->wait_operation(
                       pa_context_get_sink_info_by_name(
                           (*connection)->context(), sink,
                           [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                               auto* f = static_cast<Found*>(userdata);
                               if (eol == 0 && info && info->monitor_source_name) {
                                   f->found = true;
                                   f->monitor = info->monitor_source_name;
                               }
                           },
                           &found),
                       kLimit);
    if (end != OperationEnd::Done || !found.found)
        return fail(
            operation_error(**connection, end, "pa_context_get_sink_info_by_name", sink, kLimit));
    return std::unique_ptr<AudioDevice>(std::make_unique<PulseDevice>(*connection, found.monitor));
}

Result<LoopbackClient> activate_process_loopback(std::uint32_t pid) {
    auto connection = PulseConnection::connect(kLimit);
    if (!connection) return tl::unexpected(connection.error());
    auto backend = std::make_unique<ProcessLoopback>(*connection, pid);
    if (auto r = backend->subscribe(); !r) return tl::unexpected(r.error());
    return LoopbackClient(std::move(backend));
}

Result<void> check_loopback_process(std::uint32_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    errno = 0;
    auto stat = linux_x11::read_proc_stat(pid);
    if (!stat) return fail(errno_text("open", path, errno ? errno : ENOENT));
    if (stat->state == 'Z' || stat->state == 'X')
        return fail("process " + std::to_string(pid) + " has exited");
    return {};
}

}  // namespace platform
