// A directory walk that hands every entry to a visitor.
//
// The flags choose what is reported: regular files, folders, or both; whether folders are descended into; and
// whether symbolic links are followed. Without WALK_FOLLOW_SYMLINKS a symbolic link is neither reported nor followed.
// Other kinds of entries (sockets, pipes, devices) are never reported. Entries come in the order the file system
// lists them; a folder is reported before its contents. A folder that is already being walked (reached again through
// a link) is not walked a second time, so a link loop ends.
//
// A folder that cannot be opened is logged as a runtime error and skipped; its contents are not reported.
//
// The entry's type comes from the listing itself where the file system gives it there; an entry's status is read
// only when it does not, when a link is followed, or when a reported file needs its size. Walking folders only thus
// reads no status at all for the files of a tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

enum Directory_Walk_Flags : uint8_t {
    WALK_RECURSIVE = 1 << 0,
    WALK_FILES = 1 << 1,
    WALK_FOLDERS = 1 << 2,
    WALK_FOLLOW_SYMLINKS = 1 << 3,
};

struct Directory_Entry {
    std::string_view name;       // the entry's own name
    std::string_view full_path;  // the walked path, '/', the path below it; valid only during the visit
    int64_t size = 0;            // a file's bytes (its link target's when links are followed); 0 for a folder
    bool is_directory = false;
};

// Answers false to stop the whole walk.
using Directory_Visitor = std::function<bool(const Directory_Entry &entry)>;

// Walks `path` (one trailing '/' allowed). False when the folder itself cannot be opened; true otherwise, also when
// the visitor stopped the walk or a sub-folder was skipped.
bool walk_directory(std::string_view path, uint8_t flags, const Directory_Visitor &visitor);
