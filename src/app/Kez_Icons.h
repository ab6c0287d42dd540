// The table of icon glyphs: 70 icon names, each mapped to a private-use character of the user interface's icon font.
//
// The glyph of the n-th name (from 0) is the UTF-8 encoding of U+E030 + n, so the glyphs run from U+E030 to U+E075.
// Names are matched exactly, with case. The table is built once and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

constexpr int KEZ_ICON_COUNT = 70;
constexpr char32_t KEZ_ICON_FIRST_CODE_POINT = 0xE030;

// The icon name of each glyph, in glyph order.
extern const std::string_view KEZ_ICON_NAMES[KEZ_ICON_COUNT];

// The filled table, from icon name to glyph.
const std::unordered_map<std::string_view, std::string> &icon_name_to_string();

// Fills the table; later calls do nothing.
void kez_icons_init();

// The glyph of `icon_name`; for an unknown name `fallback_if_doesnt_exist`, or the name itself when that is empty.
std::string_view kez_get_icon_string(std::string_view icon_name, std::string_view fallback_if_doesnt_exist);
