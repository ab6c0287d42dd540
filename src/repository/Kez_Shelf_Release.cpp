// Releasing shelves that nobody links any more (see Kez_Shelf_Release.h).
#include "Kez_Shelf_Release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "Kez_Changelist.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// The changelist's folder below the project folder (cls/hhh/c/), without its final '/'.
std::string cl_folder_below_project(uint32_t cl_id) {
    std::string folder = "cls/" + kez_cl_id_to_path_talloc(cl_id);
    // Callers append "/" and a revision number to this folder, so revision 3 gives "cls/.../3"
    // without a doubled slash.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

// The revision count must be above 0 because kez_project_end_untouched_shelf goes on to fetch the
// revision numbered num_revisions.
bool is_idle_shelf(const Kez_Changelist &cl) {
    return cl.state == Kez_Changelist_State::SHELVED &&
           cl.transient_state == Kez_Changelist_Transient_State::IDLE && cl.num_revisions > 0;
}

bool is_empty_revision(const Kez_Changelist_Revision &revision) {
    return revision.changes.empty() && revision.renames.empty();
}

} // namespace

int64_t kez_project_release_cl_revision_content(Kez_Project &project, uint32_t cl_id, uint32_t cl_revision,
                                                Kez_Storage_Stats *storage_stats, std::string_view root_folder) {
    // The loaded manifest goes first, so memory keeps none for this revision even when its folder
    // cannot be opened and 0 is returned.
    kez_project_free_manifest_if_loaded(project, cl_id, cl_revision);
    File_Descriptor folder =
        open_folder_below(project.path, cl_folder_below_project(cl_id) + "/" + std::to_string(cl_revision));
    if (!folder.is_open()) return 0;
    return kez_project_delete_cl_revision_files(project, folder.get(), cl_id, cl_revision, false, storage_stats,
                                                root_folder);
}

bool kez_shelf_is_ended(Kez_Project &project, Kez_Changelist &cl) {
    if (cl.state != Kez_Changelist_State::SHELVED || cl.num_revisions == 0) return false;
    // Revisions count from 1, so num_revisions is also the number of the last one. When it cannot
    // be obtained the shelf counts as not ended, and its content stays.
    const Kez_Changelist_Revision *last = kez_project_get_cl_revision(project, cl, cl.num_revisions);
    return last && is_empty_revision(*last);
}

int64_t kez_project_release_ended_shelf(Kez_Project &project, Kez_Changelist &cl, Kez_Storage_Stats *storage_stats,
                                        std::string_view root_folder) {
    if (!kez_shelf_is_ended(project, cl)) return 0;
    int64_t bytes = 0;
    // Stops before the last revision, the empty one that marks the end: with num_revisions 4,
    // revisions 1, 2 and 3 are released.
    for (uint32_t revision = 1; revision < cl.num_revisions; revision++)
        bytes += kez_project_release_cl_revision_content(project, cl.id, revision, storage_stats, root_folder);
    // An ended shelf can come here again after its content is gone; it then frees 0 bytes and logs
    // nothing.
    if (bytes > 0)
        kez_log(Kez_Log_Level::INFO, "Released % of shelf % that nobody links any more", kez_size_tprint(bytes),
                kez_cl_id_tprint(cl.id));
    return bytes;
}

void kez_project_touch_shelf(const Kez_Project &project, uint32_t cl_id) {
    File_Descriptor folder = open_folder_below(project.path, cl_folder_below_project(cl_id));
    // Null times set both the access and the modification time to now; the second is what
    // kez_project_end_untouched_shelf compares.
    if (folder.is_open()) ::futimens(folder.get(), nullptr);
}

int64_t kez_project_end_untouched_shelf(Kez_Project &project, Kez_Changelist &cl, int64_t age_in_seconds,
                                        Kez_Storage_Stats *storage_stats, std::string_view root_folder) {
    // An age of 0 would end every shelf, those of people who parked their work on the server included.
    if (age_in_seconds <= 0 || !is_idle_shelf(cl)) return 0;
    File_Descriptor folder = open_folder_below(project.path, cl_folder_below_project(cl.id));
    struct stat status {};
    if (!folder.is_open() || ::fstat(folder.get(), &status) != 0) return 0;
    // With the clock at 1000000 and an age of 86400 the limit is 913600: a folder touched at
    // 913601 is kept, one touched at 913600 goes on. This must be read before the new revision's
    // folder is created below, since that changes the same modification time.
    if (static_cast<int64_t>(status.st_mtime) > static_cast<int64_t>(::time(nullptr)) - age_in_seconds) return 0;
    folder.reset();

    const Kez_Changelist_Revision *last = kez_project_get_cl_revision(project, cl, cl.num_revisions);
    if (!last) return 0;
    // A shelf whose last revision is already empty gets no second one and goes straight to the
    // release, which picks up content still left.
    if (!is_empty_revision(*last)) {
        // Its changes and renames stay empty, which is what kez_shelf_is_ended looks for. What it
        // needs from `last` is copied here, before push_back can move the elements of
        // cl.revisions.
        Kez_Changelist_Revision ended;
        ended.revision = last->revision + 1;
        ended.owner = last->owner;
        ended.comment = last->comment;
        ended.shelve_time = timestamp_now();
        // Comes before `cl` is altered, so a failure here has nothing to undo.
        if (!kez_create_directory_recursive(kez_project_get_cl_revision_path_talloc(project, cl.id, ended.revision, "")))
            return 0;
        cl.revisions.push_back(std::move(ended));
        cl.num_revisions++;
        // The revision's record is written before the changelist that counts it; if the first
        // write fails, the second is not tried.
        if (!kez_project_save_cl_revision(project, cl, cl.revisions.back()) || !kez_project_save_cl(project, cl)) {
            // The content stays: the changelist on disk may still name it.
            kez_log(Kez_Log_Level::ERROR, "Failed to end shelf % untouched for more than % s", kez_cl_id_tprint(cl.id),
                    age_in_seconds);
            // Takes back both in-memory changes, so the list and the count agree again.
            cl.revisions.pop_back();
            cl.num_revisions--;
            return 0;
        }
        kez_log(Kez_Log_Level::INFO, "Ended shelf % untouched for more than % s with revision %",
                kez_cl_id_tprint(cl.id), age_in_seconds, cl.num_revisions);
    }
    return kez_project_release_ended_shelf(project, cl, storage_stats, root_folder);
}
