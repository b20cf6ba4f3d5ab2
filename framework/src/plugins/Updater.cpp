// "updater": checks the configured endpoint for a newer release, downloads this platform's
// build into a file of its own with no name (checking its minisign signature against the
// configured key as it arrives), and installs it: the archive is unpacked beside the installed
// client folder, must hold exactly the offered version (its ".installed" marker, covered by the
// signature) newer than the running one and the client's executable, and is swapped in for the
// folder; the client then ends in order and starts the new executable with the same arguments.
// Network and disk work runs on the blocking pool; the call's responder answers from there.
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "atrium/Args.h"
#include "atrium/JsonRead.h"
#include "atrium/Plugins.h"
#include "atrium/UpdateRelease.h"
#include "platform/FolderSwap.h"
#include "platform/Https.h"
#include "platform/KnownFolders.h"
#include "platform/Locked.h"
#include "platform/Process.h"
#include "platform/TestSettings.h"

namespace atrium::plugins {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// A check must not hang without network: the manifest is small.
constexpr auto kConnectTimeout = 10s;
constexpr auto kManifestTimeout = 30s;
constexpr auto kDownloadStallTimeout = 30s;
// A whole download, however slowly its bytes come: 1 GiB at 1 MB/s takes 18 minutes.
constexpr std::chrono::seconds kDownloadTimeout = 30min;
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxDownloadBytes = 1ull << 30;
// The file that `cmake --install` puts into the client folder, holding the installed version:
// only such a folder is updated, and an update's own marker names the version it installs.
constexpr const char* kInstalledMarker = ".installed";
constexpr std::size_t kMaxMarkerBytes = 256;

struct PendingUpdate {
    update::Release release;
    // The download, once its signature held.
    platform::Locked<std::shared_ptr<platform::AnonymousFile>> verified;
};

struct Settings {
    std::vector<std::string> endpoints;
    std::optional<update::PublicKey> key;
    std::optional<std::string> ca_file;  // test builds only
    std::string folder;                  // of the executable, as it was at start
    // The executable's name in the client folder, as the installed layout has it (the name of
    // the running executable's file, whatever the command line called it).
    std::string executable_name;
    std::string download_folder;  // where the download's unnamed file lives (on disk)
    std::chrono::seconds download_timeout = kDownloadTimeout;
    std::uint64_t max_download_bytes = kMaxDownloadBytes;
};

// What the blocking work shares with the plugin.
struct Shared {
    Settings settings;
    SemVer current;  // the running version
    // The version laid in place by an install of this run: a release is an update only when it
    // is newer than both, so a page that checks again after installing is not offered it twice.
    platform::Locked<std::optional<SemVer>> installed;
    // The update offered last: a newer offer replaces (and frees) the one before.
    platform::Locked<std::map<std::uint32_t, std::shared_ptr<PendingUpdate>>> updates;
    std::atomic<std::uint32_t> next_rid{1};
    std::mutex installing;  // one swap (or clean-up beside the folder) at a time
};

Json metadata_of(std::uint32_t rid, const SemVer& current, const update::Release& release) {
    return Json{{"rid", rid},
                {"currentVersion", current.to_string()},
                {"version", release.version.to_string()},
                {"date", release.pub_date.empty() ? Json() : Json(release.pub_date)},
                {"body", release.notes},
                {"rawJson", release.raw}};
}

void send_event(const Channel& channel, const Json& event) {
    const auto text = event.dump();
    (void)channel.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::optional<Json>> check(Shared& shared) {
    const auto& settings = shared.settings;
    if (settings.endpoints.empty()) return platform::fail("the updater has no endpoint configured");
    if (!settings.key) return platform::fail("the updater has no public key configured");
    std::string errors;
    for (const auto& endpoint : settings.endpoints) {
        if (!update::is_https(endpoint)) {
            errors += (errors.empty() ? "" : "; ") +
                      ("refused the endpoint \"" + endpoint + "\": only https is allowed");
            continue;
        }
        platform::HttpsGet get;
        get.url = endpoint;
        get.ca_file = settings.ca_file;
        get.connect_timeout = kConnectTimeout;
        get.total_timeout = kManifestTimeout;
        get.max_bytes = kMaxManifestBytes;
        auto body = platform::https_get(get);
        if (!body) {
            errors += (errors.empty() ? "" : "; ") + body.error().text;
            continue;
        }
        auto manifest = json_read::parse(
            std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (!manifest) {
            errors += (errors.empty() ? "" : "; ") +
                      ("the release manifest at \"" + endpoint + "\" is " + manifest.error().text);
            continue;
        }
        const SemVer baseline = shared.installed.with_locked([&](const auto& installed) {
            return installed.value_or(shared.current);  // what is installed is always newer
        });
        auto release = update::select_release(*manifest, update::kPlatformKey, baseline);
        if (!release) return tl::unexpected(release.error());
        if (!*release) return std::optional<Json>();
        const auto rid = shared.next_rid++;
        auto metadata = metadata_of(rid, shared.current, **release);
        auto pending = std::make_shared<PendingUpdate>();
        pending->release = std::move(**release);
        shared.updates.with_locked([&](auto& map) {
            map.clear();
            map[rid] = std::move(pending);
        });
        return std::optional(std::move(metadata));
    }
    return platform::fail("could not check for updates: " + errors);
}

Result<std::shared_ptr<PendingUpdate>> find_update(Shared& shared, std::uint32_t rid) {
    auto found = shared.updates.with_locked([&](auto& map) -> std::shared_ptr<PendingUpdate> {
        auto it = map.find(rid);
        return it == map.end() ? nullptr : it->second;
    });
    if (!found) return platform::fail("no update with the resource id " + std::to_string(rid));
    return found;
}

Result<void> download(Shared& shared, PendingUpdate& pending,
                      const std::optional<Channel>& progress) {
    const auto& settings = shared.settings;
    TRY(check, update::SignatureCheck::start(pending.release.signature, *settings.key));
    TRY(file, platform::AnonymousFile::create(settings.download_folder));
    platform::HttpsGet get;
    get.url = pending.release.url;
    get.ca_file = settings.ca_file;
    get.connect_timeout = kConnectTimeout;
    get.stall_timeout = kDownloadStallTimeout;
    get.total_timeout = settings.download_timeout;
    get.max_bytes = settings.max_download_bytes;
    if (progress) {
        get.on_start = [&](std::optional<std::uint64_t> length) {
            send_event(*progress,
                       Json{{"event", "Started"},
                            {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
        };
        get.on_chunk = [&](std::size_t n) {
            send_event(*progress, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
        };
    }
    auto streamed = platform::https_stream(get, [&](std::span<const std::uint8_t> chunk) {
        check.update(chunk);
        return file.append(chunk);
    });
    if (!streamed) return streamed;
    TRY(comment, check.finish());
    (void)comment;
    pending.verified.with_locked(
        [&](auto& slot) { slot = std::make_shared<platform::AnonymousFile>(std::move(file)); });
    if (progress) send_event(*progress, Json{{"event", "Finished"}});
    return {};
}

// The version the unpacked update lays in place, read from its marker.
Result<std::string> read_marker(const fs::path& staged) {
    const auto path = staged / kInstalledMarker;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return platform::fail(
            std::string("the update archive is not a client folder: it has no \"") +
            kInstalledMarker + "\" file");
    std::ifstream in(path, std::ios::binary);
    std::string text(kMaxMarkerBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

Result<void> check_executable(const fs::path& staged, const std::string& name) {
    std::error_code ec;
    const auto status = fs::symlink_status(staged / name, ec);
    if (!fs::exists(status))
        return platform::fail("the update archive is not a client folder: it has no \"" + name +
                              "\"");
    if (!fs::is_regular_file(status) ||
        (status.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return platform::fail("the update archive's \"" + name + "\" is not an executable file");
    return {};
}

Result<void> install(Shared& shared, std::uint32_t rid, PendingUpdate& pending) {
    auto archive = pending.verified.with_locked([](const auto& slot) { return slot; });
    if (!archive) return platform::fail("the update has not been downloaded");
    const auto& settings = shared.settings;
    std::error_code ignored;
    if (settings.folder.empty() ||
        !fs::exists(fs::path(settings.folder) / kInstalledMarker, ignored))
        return platform::fail(
            "the client does not run from an installed folder (one laid out by `cmake --install`), "
            "so an update "
            "cannot be installed");
    std::lock_guard one_at_a_time(shared.installing);
    if (auto done = shared.installed.with_locked([](const auto& v) { return v; }))
        return platform::fail("version " + done->to_string() +
                              " is installed already; the client restarts into it");
    TRY(staged, platform::StagedFolder::unpack(archive->fd(), settings.folder));
    TRY(marker, read_marker(staged.path()));
    TRY(version, update::check_installed_marker(marker, pending.release.version, shared.current));
    if (auto runnable = check_executable(staged.path(), settings.executable_name); !runnable)
        return runnable;
    if (auto swapped = staged.swap_in(); !swapped) return swapped;
    shared.installed.with_locked([&](auto& installed) { installed = version; });
    shared.updates.with_locked([&](auto& map) { map.erase(rid); });
    return {};
}

// A whole number given as a test setting (test builds only).
std::optional<std::uint64_t> number_setting(const char* name) {
    auto text = platform::test_setting(name);
    std::uint64_t value = 0;
    if (!text ||
        std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

Result<Settings> read_settings(const Json& block, const std::string& identifier) {
    Settings settings;
    if (block.is_object()) {
        if (auto it = block.find("endpoints"); it != block.end()) {
            if (!it->is_array())
                return platform::fail("updater settings: \"endpoints\" is not a list");
            for (const auto& e : *it) {
                if (!e.is_string())
                    return platform::fail("updater settings: an endpoint is not a text");
                settings.endpoints.push_back(e.get<std::string>());
            }
        }
        if (auto it = block.find("pubkey"); it != block.end()) {
            if (!it->is_string())
                return platform::fail("updater settings: \"pubkey\" is not a text");
            auto key = update::parse_public_key(it->get<std::string>());
            if (!key) return platform::fail("updater settings: " + key.error().text);
            settings.key = *key;
        }
    }
    if (auto endpoint = platform::test_setting("TAVRIX_TEST_UPDATER_ENDPOINT"))
        settings.endpoints = {*endpoint};
    if (auto pubkey = platform::test_setting("TAVRIX_TEST_UPDATER_PUBKEY")) {
        auto key = update::parse_public_key(*pubkey);
        if (!key) return platform::fail("updater test key: " + key.error().text);
        settings.key = *key;
    }
    settings.ca_file = platform::test_setting("TAVRIX_TEST_UPDATER_CA_FILE");

    const auto executable = platform::executable_path();
    settings.executable_name = fs::path(executable).filename().string();
    settings.folder = platform::executable_dir();
    if (auto dir = platform::test_setting("TAVRIX_TEST_UPDATER_INSTALL_DIR"))
        settings.folder = *dir;
    if (auto cache = platform::known_folder(platform::KnownFolder::Cache))
        settings.download_folder = (fs::path(*cache) / identifier).string();
    else
        settings.download_folder = (fs::path(settings.folder).parent_path()).string();
    if (auto seconds = number_setting("TAVRIX_TEST_UPDATER_DOWNLOAD_SECONDS"))
        settings.download_timeout = std::chrono::seconds(*seconds);
    if (auto bytes = number_setting("TAVRIX_TEST_UPDATER_MAX_BYTES"))
        settings.max_download_bytes = *bytes;
    return settings;
}

class UpdaterPlugin final : public Plugin {
  public:
    std::string name() const override { return "updater"; }

    Result<void> initialize(AppHandle& app, const Json& block) override {
        auto settings = read_settings(block, app.config().identifier);
        if (!settings) return tl::unexpected(settings.error());
        shared_ = std::make_shared<Shared>();
        shared_->settings = std::move(*settings);
        shared_->current = app.package_info().version;
        // What an interrupted install left beside an installed folder goes at start.
        std::error_code ignored;
        if (fs::exists(fs::path(shared_->settings.folder) / kInstalledMarker, ignored))
            (void)app.runtime().spawn_blocking([shared = shared_] {
                std::lock_guard one_at_a_time(shared->installing);
                platform::remove_update_leftovers(shared->settings.folder);
            });
        return {};
    }

    // The work runs on the blocking pool and answers the call from there; an argument that
    // cannot be read answers at once.
    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        if (command != "check" && command != "download" && command != "install" &&
            command != "download_and_install")
            return false;
        Args args(app, call, command);
        if (auto started = start(app, command, args, call.responder); !started)
            call.responder.reject(started.error().text);
        return true;
    }

  private:
    Result<void> start(AppHandle& app, std::string_view command, const Args& args,
                       const Responder& responder) {
        auto answer = [responder](Result<Json> result) {
            if (result)
                responder.resolve(*result);
            else
                responder.reject(result.error().text);
        };
        auto shared = shared_;
        if (command == "check") {
            (void)app.runtime().spawn_blocking([shared, answer] {
                auto found = check(*shared);
                answer(found ? Result<Json>(found->value_or(Json()))
                             : tl::unexpected(found.error()));
            });
            return {};
        }
        const bool downloads = command != "install";
        const bool installs = command != "download";
        TRY(rid, args.u32("rid"));
        std::optional<Channel> progress;
        if (downloads && args.find("onEvent")) {
            TRY(channel, args.channel("onEvent"));
            progress = channel;
        }
        std::weak_ptr<AppCore> core = app.core();
        (void)app.runtime().spawn_blocking(
            [shared, answer, rid, progress, downloads, installs, core] {
                auto pending = find_update(*shared, rid);
                if (!pending) return answer(tl::unexpected(pending.error()));
                if (downloads)
                    if (auto r = download(*shared, **pending, progress); !r)
                        return answer(tl::unexpected(r.error()));
                if (installs) {
                    if (auto r = install(*shared, rid, **pending); !r)
                        return answer(tl::unexpected(r.error()));
                }
                answer(Json());
                // The folder now holds the new client: this process (whose executable, sidecar and
                // extension were in the old one) ends in order and starts the new executable.
                if (installs)
                    if (auto alive = core.lock()) AppHandle(alive).restart();
            });
        return {};
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::unique_ptr<Plugin> updater() {
    return std::make_unique<UpdaterPlugin>();
}

}  // namespace atrium::plugins
