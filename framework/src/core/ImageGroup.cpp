// "plugin:image|<command>": RGBA images that pages create from pixels, PNG bytes or a PNG
// file, and hold by resource id.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "atrium/CoreGroups.h"
#include "atrium/Image.h"
#include "core/CommandGroup.h"

namespace atrium::core {
namespace {

// Wraps the pixels in a shared Image and registers it in the application's resource table; the
// JSON answer is the new resource id.
Json add_image(AppHandle& app, RgbaImage rgba) {
    return app.core()->resources.add(std::make_shared<Image>(std::move(rgba)));
}

Result<std::shared_ptr<Image>> image_arg(AppHandle& app, const Args& args) {
    TRY(rid, args.u64("rid"));
    // Ids above UINT32_MAX never reach the cast; like ids of other resource types, they fail as
    // "not an image".
    auto image = rid <= UINT32_MAX ? app.core()->resources.get<Image>(static_cast<ResourceId>(rid))
                                   : nullptr;
    if (!image) return platform::fail(fmt::format("resource id {} is not an image", rid));
    return image;
}

// stat comes first so that non-regular files and files over kMaxImageBytes are refused before any
// byte is read.
Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return platform::fail(platform::errno_text("read", path, errno));
    if (!S_ISREG(info.st_mode)) return platform::fail("read(" + path + "): not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxImageBytes)
        return platform::fail("read(" + path + "): file too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::fail(platform::errno_text("read", path, errno));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

class ImageGroup final : public CommandGroup {
  public:
    ImageGroup() : CommandGroup("image") {
        add("new", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(width, args.u64("width"));
            TRY(height, args.u64("height"));
            // The limits are checked before the rgba bytes are fetched, so an oversized request
            // fails without touching the pixel data.
            if (width > kMaxImageSide || height > kMaxImageSide ||
                width * height * 4 > kMaxImageBytes)
                return platform::fail(fmt::format("image too large ({}x{})", width, height));
            TRY(rgba, args.bytes("rgba"));
            // The data must be exactly four bytes per pixel: for example, a 2x3 image needs 24
            // bytes.
            if (rgba.size() != width * height * 4)
                return platform::fail(fmt::format("{} bytes of RGBA data do not make a {}x{} image",
                                                  rgba.size(), width, height));
            return add_image(app, RgbaImage{std::move(rgba), static_cast<std::uint32_t>(width),
                                            static_cast<std::uint32_t>(height)});
        });
        add("from_bytes", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(bytes, args.bytes("bytes"));
            TRY(image, decode_png(bytes));
            return add_image(app, std::move(image));
        });
        add("from_path", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            // One text for every failure: the answer tells nothing of which paths exist.
            auto bytes = read_file(path);
            // A read failure is carried into image, so a missing file and a bad PNG both reach the
            // same single failure text on the next line.
            auto image = bytes ? decode_png(*bytes) : tl::unexpected(bytes.error());
            if (!image) return platform::fail("cannot read an image from " + path);
            return add_image(app, std::move(*image));
        });
        add("rgba", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(image, image_arg(app, args));
            // Answers the image's raw RGBA bytes as a JSON value.
            return Json(image->rgba().rgba);
        });
        add("size", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(image, image_arg(app, args));
            return Json{{"width", image->rgba().width}, {"height", image->rgba().height}};
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> image_group() {
    return std::make_unique<ImageGroup>();
}

}  // namespace atrium::core
