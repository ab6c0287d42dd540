// What the server's BUILD_FLAG_CHANGE handler and the client's copy share (see Kez_Command_Flags.h).
#include "Kez_Command_Flags.h"

#include <string>

#include "Runtime/Escape.h"

namespace {

// One upper bound is enough only while FAIL is the largest state and the values below it are all
// named. A state added after FAIL would be refused here until the bound is moved.
bool is_build_flag_state(Kez_Build_Flag_State state) { return state <= Kez_Build_Flag_State::FAIL; }

} // namespace

namespace kez_flags_detail {

bool is_committed(const Kez_Changelist &cl) { return cl.state == Kez_Changelist_State::COMMITTED; }

// The server passes its connection; the client (null connection) looks the changelist up without its entry and
// words a missing one its own way.
Build_Flag_Target find_build_flag_target(Kez_Project_Db &project_db, const Kez_Build_Flag_Change_Request &request,
                                         const Kez_Connection *connection) {
    // The target starts with error NONE and null pointers. Each early return sets only the error,
    // so a caller must look at the error before it follows any pointer.
    Build_Flag_Target target;
    const Kez_Shelf_Id shelf_id = request.shelf_id;
    const std::string shelf_text = kez_shelf_id_tprint(shelf_id);
    Kez_Project *project = kez_project_db_get(project_db, request.project_id);
    if (!project) {
        log_request(connection, Kez_Log_Level::ERROR, "Failed to change build flag for %, project id % does not exist",
                    shelf_text, request.project_id);
        target.error = Error::PROJECT_UNKNOWN_ID;
        return target;
    }
    const Escaped project_name{project->data.name};
    const uint8_t flag_id = request.build_flag.id;
    // Ids run from 1 to KEZ_MAX_BUILD_FLAGS. Id 0 therefore ends here as BUILD_FLAG_INVALID_ID,
    // while an id within the range that this project has not defined gets BUILD_FLAG_UNKNOWN_ID
    // below.
    if (flag_id < 1 || flag_id > KEZ_MAX_BUILD_FLAGS) {
        log_request(connection, Kez_Log_Level::ERROR, "Failed to change build flag for %:%, % is an invalid id",
                    project_name, shelf_text, flag_id);
        target.error = Error::BUILD_FLAG_INVALID_ID;
        return target;
    }
    Kez_Build_Flag *flag = kez_project_get_build_flag(*project, flag_id);
    if (!flag) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag for %1:%2, project %1 does not have a build flag with id %3",
                    project_name, shelf_text, flag_id);
        target.error = Error::BUILD_FLAG_UNKNOWN_ID;
        return target;
    }
    const Escaped flag_name{flag->name};
    Kez_Changelist *cl = kez_project_get_cl(*project, shelf_id.cl_id);
    if (!cl) {
        if (connection) {
            log_request(connection, Kez_Log_Level::ERROR,
                        "Failed to change build flag % for %:%, project % does not have a changelist with that id",
                        flag_name, project_name, shelf_text, project_name);
        } else {
            // The numbered placeholders let %2 print the project name twice from one argument; the
            // plain % form above has to be given it twice.
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to change build flag %1 for %2:%3, project %2 does not have a changelist with that id",
                    flag_name, project_name, shelf_text);
        }
        target.error = Error::CHANGELIST_UNKNOWN_ID;
        return target;
    }
    Kez_Changelist_Revision *revision = nullptr;
    // Revision 0 stands for the committed revision. A request for changelist 12, revision 3 looks
    // up that revision whether or not the changelist is committed, while 12 with revision 0 passes
    // only if its state is COMMITTED.
    if (shelf_id.cl_revision != 0) {
        revision = kez_project_get_cl_revision(*project, *cl, shelf_id.cl_revision);
        if (!revision) {
            log_request(connection, Kez_Log_Level::ERROR,
                        "Failed to change build flag % for %:%, unknown changelist revision", flag_name,
                        project_name, shelf_text);
            target.error = Error::CHANGELIST_UNKNOWN_REVISION;
            return target;
        }
    } else if (!is_committed(*cl)) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag % for %:%, the changelist is not committed. If you want to set on a "
                    "shelf, you need to pass that shelf's revision",
                    flag_name, project_name, kez_shelf_id_tprint(shelf_id.cl_id, 0));
        target.error = Error::CHANGELIST_NOT_COMMITTED;
        return target;
    } else {
        // This points into the changelist itself and is no copy, so a change made through the
        // target lands in the project's data.
        revision = &cl->committed_revision;
    }
    // No unnamed state may reach a revision file.
    if (!is_build_flag_state(request.build_flag.state)) {
        log_request(connection, Kez_Log_Level::ERROR,
                    "Failed to change build flag % for %:%, % is not a build flag state", flag_name, project_name,
                    shelf_text, static_cast<int>(request.build_flag.state));
        target.error = Error::INTERNAL_ERROR;
        return target;
    }
    // The pointers are filled in together only once every check has passed, so error NONE means
    // that all four are set.
    target.project = project;
    target.flag = flag;
    target.cl = cl;
    target.revision = revision;
    return target;
}

} // namespace kez_flags_detail
