// Stored files damaged as a failing or full disk leaves them, for the end-to-end damage tables: cut short, overwritten
// in the middle, emptied or deleted; and the checks those tables share (a line naming a file, the files of a
// workspace).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "test_support.h"

enum class Damage_Kind { CUT, OVERWRITE_MIDDLE, EMPTY, DELETE };

inline constexpr Damage_Kind DAMAGE_KINDS[] = {Damage_Kind::CUT, Damage_Kind::OVERWRITE_MIDDLE, Damage_Kind::EMPTY,
                                               Damage_Kind::DELETE};

inline const char *damage_name(Damage_Kind kind) {
    switch (kind) {
    case Damage_Kind::CUT: return "cut";
    case Damage_Kind::OVERWRITE_MIDDLE: return "overwritten in the middle";
    case Damage_Kind::EMPTY: return "emptied";
    case Damage_Kind::DELETE: return "deleted";
    }
    return "?";
}

// Cut to two thirds; 24 bytes from a third on overwritten with bytes no writer puts there; emptied; deleted.
inline void damage_file(const std::string &path, Damage_Kind kind) {
    const std::string bytes = read_file(path);
    switch (kind) {
    case Damage_Kind::CUT: std::filesystem::resize_file(path, bytes.size() * 2 / 3); break;
    case Damage_Kind::OVERWRITE_MIDDLE: {
        std::string damaged = bytes;
        const size_t from = damaged.size() / 3;
        for (size_t i = from; i < damaged.size() && i < from + 24; i++)
            damaged[i] = static_cast<char>(0x9E ^ (i * 37));
        write_file(path, damaged);
        break;
    }
    case Damage_Kind::EMPTY: std::filesystem::resize_file(path, 0); break;
    case Damage_Kind::DELETE: std::filesystem::remove(path); break;
    }
}

// Whether some line of `text` holds both `a` and `b`.
inline bool line_with_both(const std::string &text, const std::string &a, const std::string &b) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

// The files of a workspace, without its metadata and pattern files, by path.
inline std::map<std::string, std::string> workspace_tree(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative.starts_with(".kez")) {  // the metadata folder and the pattern files init writes
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) tree[relative] = read_file(it->path().string());
    }
    return tree;
}
