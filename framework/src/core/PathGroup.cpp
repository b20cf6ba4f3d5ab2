// "plugin:path|<command>": the standard directories and lexical path operations (no file is
// touched; "." and ".." are resolved as text).
#include <filesystem>
#include <map>

#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"

namespace atrium::core {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;

// Strips every trailing '/' but keeps a lone "/" because the loop stops at one character; for
// example "a/b//" becomes "a/b", and "" stays "". Callers need this because lexically_normal keeps
// a trailing separator ("a/b/" stays "a/b/").
std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// lexically_normal only collapses ".", ".." and repeated separators as text; for example
// "a/./b/../c" gives "a/c". An empty input path comes back empty, and that is reported as ".".
std::string normalized(const fs::path& path) {
    auto text = path.lexically_normal().string();
    return text.empty() ? "." : text;
}

// The directory a page names, resolved for this application.
Result<std::string> directory(AppHandle& app, std::string_view name) {
    // Each entry resolves in one of three ways. An empty folder means the executable's directory.
    // A plain folder is returned as the platform reports it. A per-app folder gets the application
    // identifier appended, and then app_subdir if that is set.
    struct Base {
        std::optional<KnownFolder> folder;  // none: the executable's directory
        const char* app_subdir = nullptr;   // under the folder, after the identifier
        bool per_app = false;
    };
    // The map is built once on first call. std::less<> lets find take the string_view without
    // building a std::string. "data" and "localData" give the same folder, and so do "appData" and
    // "appLocalData".
    static const std::map<std::string, Base, std::less<>> bases = {
        {"home", {KnownFolder::Home}},
        {"config", {KnownFolder::Config}},
        {"data", {KnownFolder::Data}},
        {"localData", {KnownFolder::Data}},
        {"cache", {KnownFolder::Cache}},
        {"runtime", {KnownFolder::Runtime}},
        {"temp", {KnownFolder::Temp}},
        {"executable", {KnownFolder::Executables}},
        {"font", {KnownFolder::Fonts}},
        {"desktop", {KnownFolder::Desktop}},
        {"document", {KnownFolder::Documents}},
        {"download", {KnownFolder::Downloads}},
        {"audio", {KnownFolder::Music}},
        {"picture", {KnownFolder::Pictures}},
        {"public", {KnownFolder::Public}},
        {"template", {KnownFolder::Templates}},
        {"video", {KnownFolder::Videos}},
        {"resource", {std::nullopt}},
        {"appConfig", {KnownFolder::Config, nullptr, true}},
        {"appData", {KnownFolder::Data, nullptr, true}},
        {"appLocalData", {KnownFolder::Data, nullptr, true}},
        {"appCache", {KnownFolder::Cache, nullptr, true}},
        {"appLog", {KnownFolder::Data, "logs", true}},
    };
    auto it = bases.find(name);
    // resolve_directory recognizes this failure by its "unknown directory" prefix, so changing the
    // wording turns it into a plain error instead of an argument error.
    if (it == bases.end()) return platform::fail("unknown directory `" + std::string(name) + "`");
    const Base& base = it->second;
    if (!base.folder) {
        auto dir = platform::executable_dir();
        // An empty executable directory counts as unknown and is reported as a failure, never
        // returned as "".
        if (dir.empty()) return platform::fail("the directory of the executable is not known");
        return dir;
    }
    auto dir = platform::known_folder(*base.folder);
    // A failed lookup is passed on unchanged, and so is any folder that is not per-app.
    if (!dir || !base.per_app) return dir;
    // For example, "appLog" resolves to <Data folder>/<identifier>/logs.
    std::string out = *dir + "/" + app.config().identifier;
    if (base.app_subdir) out += std::string("/") + base.app_subdir;
    return out;
}

class PathGroup final : public CommandGroup {
  public:
    PathGroup() : CommandGroup("path") {
        // Joins the named base with an optional relative part and returns the result as a string.
        add("resolve_directory", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(name, args.text("directory"));
            TRY(path, args.optional_text("path"));
            auto base = directory(app, name);
            // An unknown name is reported against the "directory" argument. Other failures, such
            // as a folder the platform cannot find, pass through as they are.
            if (!base && base.error().text.starts_with("unknown directory"))
                return tl::unexpected(args.error("directory", base.error().text));
            if (!base) return tl::unexpected(base.error());
            // With no path, or an empty one, the base is returned as is, without normalization.
            if (!path || path->empty()) return *base;
            // The / operator replaces the base when `path` is absolute. For example, base "/d"
            // with "x/../y/" gives "/d/x/../y/", which normalizes to "/d/y/" and is trimmed to
            // "/d/y".
            return without_trailing_separators(normalized(fs::path(*base) / *path));
        });
        add("resolve", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(paths, args.texts("paths"));
            // Starts from the process's current directory. For example, with cwd "/w" and parts
            // ["a", "/b", "c"], the result is "/b/c".
            fs::path out = platform::current_dir();
            for (const auto& p : paths)
                if (!p.empty()) out /= p;  // an absolute part starts over
            return without_trailing_separators(normalized(out));
        });
        add("normalize", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            return normalized(path);
        });
        add("join", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(paths, args.texts("paths"));
            // Unlike resolve, this joins by string concatenation, so an absolute part does not
            // reset the result. For example, ["a", "/b"] gives "a//b", which normalizes to "a/b".
            // With no non-empty parts the path stays empty, and normalized turns that into ".".
            fs::path out;
            for (const auto& p : paths) {
                if (p.empty()) continue;
                // Every part is appended, an absolute one included.
                out = out.empty() ? fs::path(p) : fs::path(out.string() + "/" + p);
            }
            return normalized(out);
        });
        add("dirname", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            // Trailing separators are removed first so that "a/b/" gives "a" rather than "a/b". A
            // bare name such as "file" has no parent and yields ".".
            auto parent = fs::path(without_trailing_separators(path)).parent_path().string();
            return parent.empty() ? "." : parent;
        });
        add("basename", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            TRY(ext, args.optional_text("ext"));
            auto trimmed = without_trailing_separators(path);
            // The root "/" gets an empty name. The suffix is removed only when the name is
            // strictly longer than `ext`, so "x.txt" with ext "x.txt" is kept whole.
            std::string name = trimmed == "/" ? "" : fs::path(trimmed).filename().string();
            if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
                name.resize(name.size() - ext->size());
            return name;
        });
        add("extname", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            // extension() includes the leading dot, which is dropped here. For example, "a.tar.gz"
            // gives "gz". A name like ".bashrc" has no extension and gives "".
            auto ext = fs::path(without_trailing_separators(path)).extension().string();
            return ext.empty() ? ext : ext.substr(1);
        });
        add("is_absolute", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            // Decided by std::filesystem's rules for the platform the program runs on.
            return fs::path(path).is_absolute();
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> path_group() {
    return std::make_unique<PathGroup>();
}

}  // namespace atrium::core
