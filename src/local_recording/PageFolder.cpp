/*
 * Creates the folders a page names and words their failures for it. create_page_folder calls
 * platform::Folder::create and, on failure, joins the folder as folder_as_shown cuts it with
 * place_error_text's wording of the PlaceError.
 */
#include "local_recording/PageFolder.h"

#include <limits.h>

namespace app_lib::local_recording {

std::string folder_as_shown(const std::string& folder) {
    if (folder.size() < PATH_MAX) return folder;
    // Cutting at PATH_MAX - 1 could split a UTF-8 character, so the cut backs over continuation
    // bytes (top bits 10) to the character's lead byte, which substr then leaves out with the rest
    // of that character.
    std::size_t cut = PATH_MAX - 1;
    while (cut > 0 && (static_cast<unsigned char>(folder[cut]) & 0xC0) == 0x80) --cut;
    return folder.substr(0, cut) + "…";
}

std::string place_error_text(const platform::PlaceError& error) {
    using platform::Refusal;
    switch (error.refusal) {
        case Refusal::NotRefused:
            return error.text;
        case Refusal::SystemFolder:
            return "папка " + error.place + " системная (/proc, /sys, /dev)";
        case Refusal::ForeignLink:
            return error.place + " — ссылка другого пользователя";
        case Refusal::SharedFolder:
            return "папку " + error.place + " может изменить другой пользователь";
        case Refusal::ForeignFile:
            return "файл " + error.place + " принадлежит другому пользователю";
        case Refusal::TooDeep:
            return "путь " + error.place + " глубже " +
                   std::to_string(platform::kMostFolderLevels) + " папок";
    }
    // Reached only for a refusal value none of the cases name: the system's text is shown then.
    return error.text;
}

platform::Result<platform::Folder> create_page_folder(const std::string& folder) {
    auto created = platform::Folder::create(folder);
    if (!created)
        return platform::fail("не удалось создать " + folder_as_shown(folder) + ": " +
                              place_error_text(created.error()));
    return std::move(*created);
}

}  // namespace app_lib::local_recording
