// Workspace changelists: look-ups, taking files out, ordering files, the no-commit mark in comments and the one-line
// comment (see Kez_Workspace.h; what needs the owning client is in Kez_Client_Workspace.cpp).
#include <algorithm>
#include <unordered_set>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Asset.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

// The view points into the preferences when there is an app, so it must not be kept across a
// change of them. The preference may be empty, and the callers below then treat the mark as
// switched off: an empty text would be found in every comment.
std::string_view no_commit_text() {
    return app ? std::string_view(app->preferences.no_commit) : KEZ_DEFAULT_NO_COMMIT_MARKER;
}

} // namespace

// Changes only the changelist's list; the file keeps its `ws_cl_id`. Use
// kez_workspace_remove_file_from_changelist when both sides have to agree afterwards. A file in no
// changelist, an unknown changelist or an unlisted file is left alone.
void kez_workspace_take_out_of_changelist(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file) {
    if (ws_file.transient_data.ws_cl_id == 0) return;
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, ws_file.transient_data.ws_cl_id);
    if (!ws_cl) return;
    auto found = std::find(ws_cl->files.begin(), ws_cl->files.end(), ws_file.id);
    if (found != ws_cl->files.end()) ws_cl->files.erase(found);
}

// Empties the changelist but keeps its id. The files it listed are not visited, so their
// `ws_cl_id` still names it unless the caller clears them.
void kez_ws_cl_reset(Kez_Workspace_Changelist &ws_cl) {
    ws_cl.shelf_id = {};
    ws_cl.state = Kez_Workspace_Changelist_State::NONE;
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::string().swap(ws_cl.comment);
    std::vector<Flat_Array_Locator>().swap(ws_cl.files);
    ws_cl.ui.shelf_cache.reset();
    ws_cl.is_shelved_for_commit = false;
    ws_cl.before_commit = {};
}

// A changelist with files can never go. Without the user's request, a shelf or a comment keeps it
// too, since both would be lost with it.
bool kez_workspace_can_destroy_ws_cl(const Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl,
                                     bool by_user) {
    if (!ws_cl.files.empty()) return false;
    if (!by_user && (ws_cl.shelf_id.cl_id != 0 || !ws_cl.comment.empty())) return false;
    return ws_cl.id != workspace.default_ws_cl_id || workspace.ws_changelists.size() == 1;
}

// A linear search by id. The result points at the element in the workspace's list, so look it up
// again after changelists were added or removed.
Kez_Workspace_Changelist *kez_workspace_get_changelist(Kez_Workspace &workspace, int64_t id) {
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
        if (ws_cl.id == id) return &ws_cl;
    return nullptr;
}

Kez_Workspace_Changelist *kez_workspace_get_changelist_with_cl_id(Kez_Workspace &workspace, uint32_t cl_id) {
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
        if (ws_cl.shelf_id.cl_id == cl_id) return &ws_cl;
    return nullptr;
}

// The order matters: taking the file out finds the changelist through `ws_cl_id`, so the id can be
// zeroed only afterwards.
void kez_workspace_remove_file_from_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file) {
    kez_workspace_take_out_of_changelist(workspace, ws_file);
    ws_file.transient_data.ws_cl_id = 0;
}

// Only the pointers move, and none of them may be null. Capitals sort before small letters ("B" is
// 0x42, "a" is 0x61), and a folder "a/" comes before "a/b".
void kez_order_ws_files(std::span<Kez_Workspace_File *> ws_files) {
    // string_view compares bytes as unsigned values, a prefix first.
    std::stable_sort(ws_files.begin(), ws_files.end(), [](const Kez_Workspace_File *a, const Kez_Workspace_File *b) {
        return a->relative_path < b->relative_path;
    });
}

// ---- comments -------------------------------------------------------------------------------------------------------

Kez_Ws_Cl_Comment_Line kez_ws_cl_get_comment_one_line_talloc(const Kez_Workspace_Changelist &ws_cl,
                                                            bool append_shelf_id) {
    Kez_Ws_Cl_Comment_Line result;
    const std::string_view comment = ws_cl.comment;
    // Leading line breaks are skipped so that the line shown has text: "\n\nFix\nmore" gives "Fix"
    // with `cut` set. An empty comment, or one of line breaks only, gets the placeholder.
    const size_t start = comment.find_first_not_of('\n');
    if (start == std::string_view::npos) {
        result.text = ws_cl.id == 1 ? std::string("<Changes>") : tprint("<Changes %>", ws_cl.id);
    } else {
        const size_t end = comment.find('\n', start);
        // Any line break after the first line counts as cut, even when nothing follows it.
        result.cut = end != std::string_view::npos;
        result.text = std::string(comment.substr(start, result.cut ? end - start : std::string_view::npos));
    }
    if (append_shelf_id && ws_cl.shelf_id.cl_id != 0)
        result.text = tprint("% %", kez_shelf_id_tprint(ws_cl.shelf_id), result.text);
    return result;
}

// For a changelist the flag IN_FILE means that the mark is in its comment. The result is worked
// out from the text each time, so editing the comment by hand changes it too.
Kez_No_Commit kez_ws_cl_get_no_commit(const Kez_Workspace_Changelist &ws_cl) {
    const std::string_view text = no_commit_text();
    if (!text.empty() && ws_cl.comment.find(text) != std::string::npos) return Kez_No_Commit::IN_FILE;
    return Kez_No_Commit::NONE;
}

void kez_ws_cl_set_no_commit(Kez_Workspace_Changelist &ws_cl) {
    const std::string_view text = no_commit_text();
    if (text.empty()) return;
    // The mark is put in front without a test for one already there; clearing takes out every
    // occurrence.
    ws_cl.comment = tprint("% %", text, ws_cl.comment);
}

// Copies the comment piece by piece without the marks. With the mark "NC", "NC fix" becomes "fix"
// and "fix NC now" becomes "fix now".
void kez_ws_cl_clear_no_commit(Kez_Workspace_Changelist &ws_cl) {
    const std::string_view text = no_commit_text();
    if (text.empty()) return;
    const std::string_view comment = ws_cl.comment;
    std::string rebuilt;
    rebuilt.reserve(comment.size());
    size_t at = 0;
    for (size_t found = comment.find(text); found != std::string_view::npos; found = comment.find(text, at)) {
        size_t begin = found;
        size_t end = found + text.size();
        // The blank before goes with the text; at the start of the comment (or right after the last one) the blank
        // after it does, unless that blank ends the comment.
        if (found > at && comment[found - 1] == ' ') begin = found - 1;
        else if (end + 1 < comment.size() && comment[end] == ' ') end++;
        // `at` is where the text not yet copied starts. Searching on from there never finds a
        // match inside text already handled.
        rebuilt.append(comment.substr(at, begin - at));
        at = end;
    }
    rebuilt.append(comment.substr(at));
    ws_cl.comment = std::move(rebuilt);
}

// ---- ws_changelists.db ----------------------------------------------------------------------------------------------
