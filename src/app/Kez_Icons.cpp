/*
 * Turns icon names into glyph strings through one map that is built on first use from the name
 * array. Lookups build it themselves, so calling the init function first only moves that work
 * earlier.
 */
#include "Kez_Icons.h"

// Position decides the glyph: "keyboard" at index 9 gets U+E039, so inserting or reordering a name
// shifts the others' glyphs.
const std::string_view KEZ_ICON_NAMES[KEZ_ICON_COUNT] = {
    "windows", "linux",    "mac",      "android", "raspi",   "ps",        "xbox",     "browser",  "pc",
    "keyboard", "mouse",   "handheld", "controller", "vr",   "joystick",  "server",   "drive",    "floppy",
    "cd",      "database", "cloud",    "monitor", "tv",      "tablet",    "phone",    "watch",    "terminal",
    "code",    "pencil",   "brush",    "hammer",  "shovel",  "sword",     "bow",      "gun",      "book",
    "bomb",    "fire",     "skull",    "ghost",   "bug",     "helmet",    "wizard",   "scarecrow", "trophy",
    "powerup", "car",      "bike",     "boat",    "plane",   "mountains", "light",    "sun",      "moon",
    "building", "archive", "hd",       "cc",      "language", "music",    "video",    "steam",    "itch",
    "appstore", "dropbox", "aws",      "google",  "unity",   "git",       "docker",
};

namespace {

// Three bytes: every glyph lies in U+0800..U+FFFF.
std::string utf8_of_bmp_code_point(char32_t c) {
    // U+E030 becomes EE 80 B0: the top 4 bits, then two groups of 6.
    return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
}

} // namespace

const std::unordered_map<std::string_view, std::string> &icon_name_to_string() {
    // Initialisation of a local static is thread-safe: concurrent first callers wait for the
    // filled map.
    static const std::unordered_map<std::string_view, std::string> table = [] {
        std::unordered_map<std::string_view, std::string> filled;
        filled.reserve(KEZ_ICON_COUNT);
        for (int i = 0; i < KEZ_ICON_COUNT; i++) {
            // Keys view string literals, so they never dangle; emplace would keep the first glyph
            // of a repeated name.
            filled.emplace(KEZ_ICON_NAMES[i], utf8_of_bmp_code_point(KEZ_ICON_FIRST_CODE_POINT + static_cast<char32_t>(i)));
        }
        return filled;
    }();
    return table;
}

void kez_icons_init() { (void)icon_name_to_string(); }

std::string_view kez_get_icon_string(std::string_view icon_name, std::string_view fallback_if_doesnt_exist) {
    const auto &table = icon_name_to_string();
    auto found = table.find(icon_name);
    // This view points into the static table, while the one returned below borrows the caller's
    // argument and lives only as long.
    if (found != table.end()) return found->second;
    return fallback_if_doesnt_exist.empty() ? icon_name : fallback_if_doesnt_exist;
}
