// Build flags and the stable state: values on revisions, look-ups and names, duplicate checks and the stable head
// (see Kez_Flags.h). The server's two request handlers are in Kez_Server_Flags.cpp, the checks they share with the
// client's copy in Kez_Command_Flags.cpp, and the client's copy in Kez_Client_Metadata.cpp.
#include "Kez_Flags.h"

#include <algorithm>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Project.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// The newest STABLE changelist before `entry` on its branch's commit chain, or 0. A chain that does not go back
// (a damaged cl.db) ends the walk. With `check_committed`, a STABLE entry found that is not committed is a failed
// assertion.
uint32_t previous_stable_cl_id(const Kez_Project &project, const Kez_Changelist_Entry &entry, bool check_committed) {
    // A changelist id is its 1-based position in `cl_entries`, so id n is read at index n - 1 and
    // 0 is free to mean "no changelist".
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    uint32_t at = entry.cl_id;
    uint32_t previous = entry.prev_committed_cl_id;
    // Each step must go to a smaller id that lies inside the list, so the index stays in range and
    // a looping chain cannot run forever. From entry 9 with the links 9 -> 7 -> 4 the walk tests
    // 7, then 4; if 4 pointed back to 7, the test 7 < 4 fails and the result is 0.
    while (previous != 0 && previous <= entries.size() && previous < at) {
        const Kez_Changelist_Entry &candidate = entries[previous - 1];
        if (candidate.stable_state == Kez_Stable_State::STABLE) {
            if (check_committed)
                assert_and_break(candidate.commit_id != 0, "Stable changelist % is not committed", previous);
            return previous;
        }
        at = previous;
        previous = candidate.prev_committed_cl_id;
    }
    return 0;
}

} // namespace

namespace kez_flags_detail {

// The stable head after `entry` went from `old_state` to its current state: forward to a newly STABLE changelist of
// a greater id, back along the chain when the head stops being STABLE, else where it was.
uint32_t moved_stable_head(const Kez_Project &project, const Kez_Changelist_Entry &entry, Kez_Stable_State old_state,
                           uint32_t head, bool check_committed) {
    // The caller must already have written the new state into `entry`; `old_state` is the sole
    // record of what it was before.
    const bool now_stable = entry.stable_state == Kez_Stable_State::STABLE;
    const bool was_stable = old_state == Kez_Stable_State::STABLE;
    // Only the changelist that is the head can pull it back. With 4 and 9 STABLE and the head at
    // 9, clearing 9 gives 4, while clearing 4 leaves 9.
    if (was_stable && !now_stable && head == entry.cl_id) return previous_stable_cl_id(project, entry, check_committed);
    // Marking 6 STABLE under a head of 9 keeps 9. A head of 0 lies below every valid id, so the
    // first STABLE changelist becomes the head.
    if (!was_stable && now_stable && head < entry.cl_id) return entry.cl_id;
    return head;
}

} // namespace kez_flags_detail

using kez_flags_detail::moved_stable_head;

// ---- values and look-ups ------------------------------------------------------------------------------------------

bool kez_cl_revision_set_build_flag(Kez_Changelist_Revision &revision, Kez_Build_Flag_Entry &entry,
                                    bool ignore_flag_data) {
    std::vector<Kez_Build_Flag_Entry> &values = revision.build_flags;
    auto found = std::find_if(values.begin(), values.end(),
                              [&](const Kez_Build_Flag_Entry &value) { return value.id == entry.id; });
    if (found == values.end()) {
        if (entry.state == Kez_Build_Flag_State::NONE) return false;
        // A first value is stored with its data even under `ignore_flag_data`, which governs just
        // the comparison and the replacement of a value already there.
        values.push_back(std::move(entry));
        // A moved-from string has unspecified content, so it is cleared to give the caller the
        // promised empty text.
        entry.data.clear();
    } else if (entry.state == Kez_Build_Flag_State::NONE) {
        // `erase` rather than a swap with the last element keeps the remaining values in the order
        // they were first set.
        values.erase(found);
    } else if (equal(*found, entry, ignore_flag_data)) {
        return false;
    } else {
        found->state = entry.state;
        // With `ignore_flag_data` the old data stays beside the new state: stored RUNNING "a" and
        // an incoming OK "b" give OK "a", and "b" is discarded by the clear below.
        if (!ignore_flag_data) found->data = std::move(entry.data);
        entry.data.clear();
    }
    kez_ensure_no_duplicate_build_flag_ids(values);
    return true;
}

// The pointer leads into the revision's vector, so a later `kez_cl_revision_set_build_flag` that
// appends or erases a value can invalidate it.
Kez_Build_Flag_Entry *kez_cl_revision_get_build_flag_entry(Kez_Changelist_Revision &revision, uint8_t flag_id) {
    for (Kez_Build_Flag_Entry &value : revision.build_flags)
        if (value.id == flag_id) return &value;
    return nullptr;
}

Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, uint8_t flag_id) {
    for (Kez_Build_Flag &flag : project.data.build_flags)
        if (flag.id == flag_id) return &flag;
    return nullptr;
}

Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, std::string_view flag_name) {
    const std::string key = utf8_to_lower_unique(flag_name);
    // The key comes from the display name, so an icon finds a flag only when that flag has no
    // name.
    for (Kez_Build_Flag &flag : project.data.build_flags)
        if (utf8_to_lower_unique(kez_build_flag_name(flag)) == key) return &flag;
    return nullptr;
}

// The view points into the flag's own strings and must not outlive the flag or a change to them.
std::string_view kez_build_flag_name(const Kez_Build_Flag &flag) {
    return flag.name.empty() ? std::string_view(flag.icon) : std::string_view(flag.name);
}

std::string_view kez_build_flag_state_name(Kez_Build_Flag_State state) {
    // There is no default case, which lets a compiler warn when a new enumerator lacks a name; a
    // value outside the enumeration falls through to the return at the end.
    switch (state) {
    case Kez_Build_Flag_State::NONE: return "none";
    case Kez_Build_Flag_State::RUNNING: return "running";
    case Kez_Build_Flag_State::OK: return "ok";
    case Kez_Build_Flag_State::FAIL: return "fail";
    }
    return "unknown";
}

// Spellings come from `kez_build_flag_state_name`, so both directions agree, but a new state must
// also be added to the list here. Callers have to test `ok`: a failed parse carries NONE too, just
// as the text "none" does.
Kez_Build_Flag_State_Parse kez_build_flag_state_from_name(std::string_view text) {
    for (Kez_Build_Flag_State state : {Kez_Build_Flag_State::NONE, Kez_Build_Flag_State::RUNNING,
                                       Kez_Build_Flag_State::OK, Kez_Build_Flag_State::FAIL}) {
        if (ascii_equal_nocase(text, kez_build_flag_state_name(state))) return {state, true};
    }
    return {};
}

std::string kez_build_flag_tooltip_tprint(const Kez_Build_Flag &flag, Kez_Build_Flag_State state,
                                          std::string_view data) {
    std::string text = tprint("% (%)", kez_build_flag_name(flag), kez_build_flag_state_name(state));
    if (!data.empty()) text += tprint("\n%", data);
    return text;
}

// Order counts: the same flags in another sequence are not equal.
bool equal(const std::vector<Kez_Build_Flag> &a, const std::vector<Kez_Build_Flag> &b) { return a == b; }

bool equal(const Kez_Build_Flag_Entry &a, const Kez_Build_Flag_Entry &b, bool ignore_data) {
    return a.id == b.id && a.state == b.state && (ignore_data || a.data == b.data);
}

// ---- duplicate checks ---------------------------------------------------------------------------------------------

void kez_ensure_no_duplicate_build_flag_ids(const std::vector<Kez_Build_Flag_Entry> &entries) {
    for (size_t i = 0; i < entries.size(); i++)
        for (size_t j = i + 1; j < entries.size(); j++)
            assert_and_break(entries[i].id != entries[j].id, "Build flag id % is set twice on one revision",
                             entries[i].id);
}

namespace {

// `same` sees each pair once, the earlier flag first, so it has to be symmetric.
template <class Same>
Kez_Build_Flag_Id_Set flag_ids_sharing(const std::vector<Kez_Build_Flag> &flags, Same &&same) {
    Kez_Build_Flag_Id_Set set;
    auto mark = [&](uint8_t id) {
        assert_and_break(id <= KEZ_MAX_BUILD_FLAGS, "Build flag id % is out of range", id);
        // The bitset has 17 bits, and `set` throws for a position beyond them, hence the range
        // test in addition to the assertion.
        if (id <= KEZ_MAX_BUILD_FLAGS) set.ids.set(id);
    };
    for (size_t i = 0; i < flags.size(); i++) {
        for (size_t j = i + 1; j < flags.size(); j++) {
            if (!same(flags[i], flags[j])) continue;
            mark(flags[i].id);
            mark(flags[j].id);
            // Set apart from the bits, so `any` is true even if both ids were out of range and
            // left no bit.
            set.any = true;
        }
    }
    return set;
}

void add_once(std::vector<std::string> &list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

} // namespace

Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_icon_talloc(const std::vector<Kez_Build_Flag> &flags) {
    return flag_ids_sharing(flags, [](const Kez_Build_Flag &a, const Kez_Build_Flag &b) { return a.icon == b.icon; });
}

Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_name_talloc(const std::vector<Kez_Build_Flag> &flags) {
    return flag_ids_sharing(flags, [](const Kez_Build_Flag &a, const Kez_Build_Flag &b) {
        // Testing one name for emptiness is enough, since an equal name is then non-empty as well.
        // Flags without a name are not compared through their icons here.
        return !a.name.empty() && ascii_equal_nocase(a.name, b.name);
    });
}

// Works in two passes: build flags pairwise, then, if that leaves the mask at NONE, build flags
// against content flags. Bits go to the slot of the flag's id, and the shared texts are collected
// alongside.
Kez_Build_Flag_Duplicates kez_get_duplicated_build_flags_talloc(const std::vector<Kez_Build_Flag> &build_flags,
                                                                 const std::vector<Kez_Content_Flag> &content_flags) {
    using D = Kez_Build_Flag_Duplicate;
    Kez_Build_Flag_Duplicates result;
    // Ids index the per-id values: a flag outside 1 to 16 (a damaged project record) is left out.
    struct Keyed {
        // Points into the caller's `build_flags`, which stays unchanged for the whole call.
        const Kez_Build_Flag *flag;
        std::string name_key;
    };
    std::vector<Keyed> flags;
    for (const Kez_Build_Flag &flag : build_flags) {
        const bool valid = flag.id >= 1 && flag.id <= KEZ_MAX_BUILD_FLAGS;
        assert_and_break(valid, "Build flag % has the id %, outside 1 to 16", Escaped{kez_build_flag_name(flag)},
                         flag.id);
        // The key is computed once per flag, not once per pair. Without a name it is the icon
        // exactly as stored, not lower-cased.
        if (valid) flags.push_back({&flag, flag.name.empty() ? flag.icon : utf8_to_lower_unique(flag.name)});
    }

    for (size_t i = 0; i < flags.size(); i++) {
        const Kez_Build_Flag &a = *flags[i].flag;
        D &a_bits = result.per_id[a.id];
        if (flags[i].name_key.empty() && a.icon.empty()) {
            a_bits |= D::BUILD_FLAG_NO_NAME_NOR_ICON;
            result.mask |= D::BUILD_FLAG_NO_NAME_NOR_ICON;
        }
        for (size_t j = i + 1; j < flags.size(); j++) {
            const Kez_Build_Flag &b = *flags[j].flag;
            if (!a.icon.empty() && a.icon == b.icon) {
                // The first pair of a group records the shared text; later members already carry
                // the bit when their turn as `a` comes. With one icon on ids 1, 2 and 3, flag 1
                // marks itself, 2 and 3 and lists the icon, and flag 2 then skips this block.
                if (!has_any(a_bits, D::MASK_ICON)) {
                    a_bits |= D::BUILD_FLAG_ICON;
                    result.mask |= D::BUILD_FLAG_ICON;
                    add_once(result.icons, a.icon);
                }
                // Outside the test above, so that a third or later flag of the group is marked
                // too.
                result.per_id[b.id] |= D::BUILD_FLAG_ICON;
            }
            // A flag without a name takes part with its icon, so a flag named "ci" collides with a
            // nameless one whose icon is "ci". Two nameless flags with the same icon get both the
            // icon and the name bit.
            if (flags[i].name_key == flags[j].name_key) {
                if (!has_any(a_bits, D::MASK_NAME)) {
                    a_bits |= D::BUILD_FLAG_NAME;
                    result.mask |= D::BUILD_FLAG_NAME;
                    add_once(result.names, flags[i].name_key);
                }
                result.per_id[b.id] |= D::BUILD_FLAG_NAME;
            }
        }
    }
    // A flag with neither name nor icon also sets the mask and so ends the check before the
    // content flags.
    if (result.mask != D::NONE) return result;

    for (const Keyed &keyed : flags) {
        const Kez_Build_Flag &flag = *keyed.flag;
        D &bits = result.per_id[flag.id];
        for (const Kez_Content_Flag &content : content_flags) {
            const std::string icon_key = utf8_to_lower_unique(content.icon);
            const std::string name_key = content.name.empty() ? icon_key : utf8_to_lower_unique(content.name);
            // MASK_ICON is 2 | 16 = 18, and the first pass left no bit 2 behind, so this stops at
            // the first content flag that shares the icon.
            if (!flag.icon.empty() && flag.icon == icon_key && !has_any(bits, D::MASK_ICON)) {
                bits |= D::CONTENT_FLAG_ICON;
                result.mask |= D::CONTENT_FLAG_ICON;
                add_once(result.icons, flag.icon);
            }
            if (name_key == keyed.name_key && !has_any(bits, D::MASK_NAME)) {
                bits |= D::CONTENT_FLAG_NAME;
                result.mask |= D::CONTENT_FLAG_NAME;
                add_once(result.names, keyed.name_key);
            }
        }
    }
    return result;
}

// ---- the client's copy --------------------------------------------------------------------------------------------

uint32_t kez_stable_head_after_change(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                      Kez_Stable_State old_state, uint32_t head) {
    // The committed check can take effect only when the head moves back, as the chain is walked in
    // no other case.
    return moved_stable_head(project, entry, old_state, head, true);
}
