// The user's preferences (file `preferences.ini` in the per-user application folder, root "preferences"), stored
// member by member in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

// A program to open files with; `extensions` holds file endings or one of "[text]", "[image]", "[binary]".
struct Kez_App_Open_With {
    std::string name;
    std::string path;
    std::string args;
    std::string extensions;

    friend bool operator==(const Kez_App_Open_With &, const Kez_App_Open_With &) = default;
};
DV_RECORD(Kez_App_Open_With, DV_MEMBER(name, "dv"), DV_MEMBER(path, "dv"), DV_MEMBER(args, "dv"),
          DV_MEMBER(extensions, "dv"));

struct Kez_App_Preferences {
    std::string merge_app_path;
    std::string merge_app_args;
    std::string diff_app_args;
    std::string file_explorer_path;
    std::string file_explorer_args;
    std::vector<Kez_App_Open_With> open_with_entries;
    std::string no_commit;
    float font_scale = 1.0f;
    bool optimize_rendering = true;
    bool conflict_window_show_paths = false;
    int16_t target_framerate = 0;

    friend bool operator==(const Kez_App_Preferences &, const Kez_App_Preferences &) = default;
};
DV_RECORD(Kez_App_Preferences, DV_MEMBER(merge_app_path, "dv"), DV_MEMBER(merge_app_args, "dv"),
          DV_MEMBER(diff_app_args, "dv"), DV_MEMBER(file_explorer_path, "dv"), DV_MEMBER(file_explorer_args, "dv"),
          DV_MEMBER(open_with_entries, "dv"), DV_MEMBER(no_commit, "dv"), DV_MEMBER(font_scale, "dv"),
          DV_MEMBER(optimize_rendering, "dv"), DV_MEMBER(conflict_window_show_paths, "dv"),
          DV_MEMBER(target_framerate, "dv"));
