// Workspace changelists: numbering, the default changelist, membership of files, the no-commit mark in comments, the
// one-line comment, `ws_changelists.db` and the shelf cache (see Kez_Workspace.h).
#include <algorithm>
#include <unordered_set>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Merge.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

constexpr std::string_view WS_CLS_FILE = "ws_changelists.db";
constexpr std::string_view WS_CLS_ROOT = "ws_cls";

std::string_view no_commit_text() {
    return app ? std::string_view(app->preferences.no_commit) : KEZ_DEFAULT_NO_COMMIT_MARKER;
}

// Removes the file's handle from the changelist it names, keeping the order of the rest; `ws_cl_id` is left alone.
void take_out_of_changelist(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file) {
    if (ws_file.transient_data.ws_cl_id == 0) return;
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, ws_file.transient_data.ws_cl_id);
    if (!ws_cl) return;
    auto found = std::find(ws_cl->files.begin(), ws_cl->files.end(), ws_file.id);
    if (found != ws_cl->files.end()) ws_cl->files.erase(found);
}

void append_to_changelist(Kez_Workspace_Changelist &ws_cl, Kez_Workspace_File &ws_file) {
    ws_file.transient_data.ws_cl_id = ws_cl.id;
    ws_cl.files.push_back(ws_file.id);
}

std::string ws_cls_path(std::string_view branch_path) { return tprint("%0%", branch_path, WS_CLS_FILE); }

} // namespace

Kez_Workspace_Changelist *kez_workspace_create_changelist(Kez_Workspace &workspace, bool set_as_default) {
    int32_t id = 1;
    for (bool taken = true; taken;) {
        taken = false;
        for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
            if (ws_cl.id == id) {
                id++;
                taken = true;
                break;
            }
        }
    }
    Kez_Workspace_Changelist &ws_cl = workspace.ws_changelists.emplace_back();
    ws_cl.id = id;
    if (set_as_default || workspace.ws_changelists.size() == 1) {
        workspace.default_ws_cl_id = id;
        kez_workspace_save(workspace);
    }
    return &workspace.ws_changelists.back();
}

void kez_ws_cl_reset(Kez_Workspace_Changelist &ws_cl) {
    ws_cl.shelf_id = {};
    ws_cl.state = Kez_Workspace_Changelist_State::NONE;
    std::string().swap(ws_cl.comment);
    std::vector<Flat_Array_Locator>().swap(ws_cl.files);
    ws_cl.ui.shelf_cache.reset();
    ws_cl.is_shelved_for_commit = false;
}

void kez_workspace_destroy_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl) {
    kez_ws_cl_reset(ws_cl);
    const bool is_default = ws_cl.id == workspace.default_ws_cl_id;
    if (is_default && workspace.ws_changelists.size() > 1) return;
    auto &list = workspace.ws_changelists;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto &other) { return &other == &ws_cl; });
    if (found == list.end()) return;
    list.erase(found);
    if (is_default) {
        workspace.default_ws_cl_id = 0;
        kez_workspace_save(workspace);
    }
}

bool kez_workspace_can_destroy_ws_cl(const Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl,
                                     bool by_user) {
    if (!ws_cl.files.empty()) return false;
    if (!by_user && (ws_cl.shelf_id.cl_id != 0 || !ws_cl.comment.empty())) return false;
    return ws_cl.id != workspace.default_ws_cl_id || workspace.ws_changelists.size() == 1;
}

Kez_Workspace_Changelist *kez_workspace_get_default_changelist(Kez_Workspace &workspace, bool create_if_none) {
    if (Kez_Workspace_Changelist *found = kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id))
        return found;
    if (!workspace.ws_changelists.empty()) {
        workspace.default_ws_cl_id = workspace.ws_changelists.back().id;
        kez_workspace_save(workspace);
        return &workspace.ws_changelists.back();
    }
    return create_if_none ? kez_workspace_create_changelist(workspace, false) : nullptr;
}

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

void kez_workspace_add_file_to_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, int64_t id) {
    Kez_Workspace_Changelist *target = kez_workspace_get_changelist(workspace, id);
    if (!target) target = kez_workspace_get_default_changelist(workspace, true);
    if (target) append_to_changelist(*target, ws_file);
}

void kez_workspace_remove_file_from_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file) {
    take_out_of_changelist(workspace, ws_file);
    ws_file.transient_data.ws_cl_id = 0;
}

void kez_workspace_move_to_changelist(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl,
                                      Kez_Workspace_File &ws_file, bool ignore_should_be_in_ws_cl) {
    if (ws_file.transient_data.ws_cl_id == ws_cl.id) return;
    take_out_of_changelist(workspace, ws_file);
    if (!ignore_should_be_in_ws_cl &&
        !(workspace.owner && kez_ws_file_should_be_in_ws_cl(*workspace.owner, ws_file))) {
        ws_file.transient_data.ws_cl_id = 0;
        return;
    }
    append_to_changelist(ws_cl, ws_file);
}

void kez_order_ws_files(std::span<Kez_Workspace_File *> ws_files) {
    // string_view compares bytes as unsigned values, a prefix first.
    std::stable_sort(ws_files.begin(), ws_files.end(), [](const Kez_Workspace_File *a, const Kez_Workspace_File *b) {
        return a->relative_path < b->relative_path;
    });
}

void kez_workspace_sanitize_ws_cl(Kez_Client &client, Kez_Workspace_Changelist &ws_cl) {
    Kez_Workspace &workspace = client.workspace;
    std::vector<Kez_Workspace_File *> kept;
    kept.reserve(ws_cl.files.size());
    for (Flat_Array_Locator id : ws_cl.files) {
        Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        if (!kez_ws_file_should_be_in_ws_cl(client, *ws_file)) {
            ws_file->transient_data.ws_cl_id = 0;
            kez_client_clear_merges(client, ws_file);
            continue;
        }
        kept.push_back(ws_file);
    }
    kez_order_ws_files(kept);
    ws_cl.files.clear();
    for (const Kez_Workspace_File *ws_file : kept) ws_cl.files.push_back(ws_file->id);
}

void kez_workspace_sanitize_ws_cls(Kez_Workspace &workspace) {
    assert_and_break(workspace.owner != nullptr, "The workspace at % has no owning client", workspace.path);
    if (!workspace.owner) return;
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) kez_workspace_sanitize_ws_cl(*workspace.owner, ws_cl);
}

// ---- comments -------------------------------------------------------------------------------------------------------

Kez_Ws_Cl_Comment_Line kez_ws_cl_get_comment_one_line_talloc(const Kez_Workspace_Changelist &ws_cl,
                                                            bool append_shelf_id) {
    Kez_Ws_Cl_Comment_Line result;
    const std::string_view comment = ws_cl.comment;
    const size_t start = comment.find_first_not_of('\n');
    if (start == std::string_view::npos) {
        result.text = ws_cl.id == 1 ? std::string("<Changes>") : tprint("<Changes %>", ws_cl.id);
    } else {
        const size_t end = comment.find('\n', start);
        result.cut = end != std::string_view::npos;
        result.text = std::string(comment.substr(start, result.cut ? end - start : std::string_view::npos));
    }
    if (append_shelf_id && ws_cl.shelf_id.cl_id != 0)
        result.text = tprint("% %", kez_shelf_id_tprint(ws_cl.shelf_id), result.text);
    return result;
}

Kez_No_Commit kez_ws_cl_get_no_commit(const Kez_Workspace_Changelist &ws_cl) {
    const std::string_view text = no_commit_text();
    if (!text.empty() && ws_cl.comment.find(text) != std::string::npos) return Kez_No_Commit::IN_FILE;
    return Kez_No_Commit::NONE;
}

void kez_ws_cl_set_no_commit(Kez_Workspace_Changelist &ws_cl) {
    const std::string_view text = no_commit_text();
    if (text.empty()) return;
    ws_cl.comment = tprint("% %", text, ws_cl.comment);
}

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
        rebuilt.append(comment.substr(at, begin - at));
        at = end;
    }
    rebuilt.append(comment.substr(at));
    ws_cl.comment = std::move(rebuilt);
}

// ---- ws_changelists.db ----------------------------------------------------------------------------------------------

void kez_ws_cl_db_load(std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path) {
    const std::string path = ws_cls_path(branch_path);
    const Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success || file.buffer.empty()) return;
    int64_t offset = file.offset;
    if (!read_text(file.buffer, offset, ws_cls)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load workspace changelists");
        return;  // what parsed stays; a damaged file is not rewritten
    }
    if (file.dv != 0 && file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        kez_ws_cl_db_save(ws_cls, branch_path);
    }
}

bool kez_ws_cl_db_save(const std::vector<Kez_Workspace_Changelist_Save> &ws_cls, std::string_view branch_path) {
    const std::string path = ws_cls_path(branch_path);
    if (kez_write_dv(path, ws_cls, WS_CLS_ROOT)) return true;
    kez_log(Kez_Log_Level::ERROR, "Failed to save %", path);
    return false;
}

bool kez_workspace_save_changelists(Kez_Client &client) {
    if (!kez_client_get_branch(client).first) return false;
    Kez_Workspace &workspace = client.workspace;
    std::vector<Kez_Workspace_Changelist_Save> saves;
    saves.reserve(workspace.ws_changelists.size());
    for (const Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists) {
        Kez_Workspace_Changelist_Save &save = saves.emplace_back();
        save.id = ws_cl.id;
        save.shelf_id = ws_cl.shelf_id;
        save.comment = ws_cl.comment;
        save.is_open = ws_cl.ui.is_open;
        for (Flat_Array_Locator id : ws_cl.files) {
            const Kez_Workspace_File *ws_file = get(workspace, id);
            if (!ws_file) continue;
            const bool manual_untracked =
                ws_file->asset_id == 0 && has_any(ws_file->fs_data.no_commit, Kez_No_Commit::MANUAL);
            save.file_paths.push_back(tprint("%0%", manual_untracked ? "!" : "", ws_file->relative_path_norm));
        }
    }
    return kez_ws_cl_db_save(saves, kez_client_get_branch_path_talloc(client, ""));
}

bool kez_workspace_load_changelists(Kez_Client &client) {
    const auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return false;
    Kez_Workspace &workspace = client.workspace;
    Kez_Workspace_File_Db &db = workspace.ws_file_db;
    std::vector<Kez_Workspace_Changelist_Save> saves;
    kez_ws_cl_db_load(saves, kez_client_get_branch_path_talloc(client, ""));
    for (Kez_Workspace_Changelist_Save &save : saves) {
        Kez_Workspace_Changelist &ws_cl = workspace.ws_changelists.emplace_back();
        ws_cl.id = save.id;
        ws_cl.shelf_id = save.shelf_id;
        ws_cl.comment = std::move(save.comment);
        ws_cl.ui.is_open = save.is_open;
        for (std::string_view path : save.file_paths) {
            const bool manual = path.starts_with('!');
            if (manual) path.remove_prefix(1);
            Kez_Workspace_File_Cached_Data recorded;
            recorded.transient_data.ws_cl_id = save.id;
            recorded.fs_data.no_commit = manual ? Kez_No_Commit::MANUAL : Kez_No_Commit::NONE;
            const uint32_t asset_id = kez_project_get_asset_id(*project, path, /*is_relative_path_norm=*/true);
            if (asset_id != 0) {
                auto cached = db.cl_assets_data.find(asset_id);
                if (cached != db.cl_assets_data.end()) cached->second.transient_data.ws_cl_id = save.id;
                else db.cl_assets_data.emplace(asset_id, recorded);
            } else if (!path.empty()) {
                const std::string_view key = string_cache_get(&client.string_cache, path);
                auto [at, added] = db.untracked_assets_data.emplace(key, recorded);
                if (!added) {
                    recorded.relative_path = at->second.relative_path;  // its reference stays with it
                    at->second = recorded;
                    string_cache_release(&client.string_cache, key);  // the key already holds one
                }
            }
        }
    }
    if (!workspace.ws_changelists.empty() && !kez_workspace_get_changelist(workspace, workspace.default_ws_cl_id))
        kez_workspace_create_changelist(workspace, true);
    return true;
}

void kez_workspace_rebuild_shelf_cache(Kez_Workspace &workspace, Kez_Workspace_Changelist &ws_cl) {
    std::unique_ptr<Kez_Workspace_Changelist_Ui_Shelf_Cache> &cache = ws_cl.ui.shelf_cache;
    if (ws_cl.shelf_id.cl_id == 0) {
        cache.reset();
        return;
    }
    kez_log(Kez_Log_Level::DEBUG, "Rebuilding % shelf cache", kez_shelf_id_tprint(ws_cl.shelf_id));
    if (!cache) cache = std::make_unique<Kez_Workspace_Changelist_Ui_Shelf_Cache>();
    cache->missing_asset_ids.clear();
    Kez_Project *project = workspace.owner ? kez_client_get_branch(*workspace.owner).second : nullptr;
    if (!project) return;
    Kez_Changelist *cl = kez_project_get_cl(*project, ws_cl.shelf_id.cl_id);
    const Kez_Changelist_Revision *revision =
        cl ? kez_project_get_cl_revision(*project, *cl, ws_cl.shelf_id.cl_revision) : nullptr;
    if (!revision) return;
    std::unordered_set<uint32_t> missing;
    for (const Kez_Asset_Change &change : revision->changes) missing.insert(change.asset_id);
    for (Flat_Array_Locator id : ws_cl.files)
        if (const Kez_Workspace_File *ws_file = get(workspace, id); ws_file && ws_file->asset_id != 0)
            missing.erase(ws_file->asset_id);
    cache->missing_asset_ids.assign(missing.begin(), missing.end());
    std::sort(cache->missing_asset_ids.begin(), cache->missing_asset_ids.end());
}
