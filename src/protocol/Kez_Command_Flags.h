// What the server's BUILD_FLAG_CHANGE handler and the client's copy share: finding and checking what a request
// names, and the lines logged about a request (see Kez_Flags.h). Each side then changes the revision its own way
// (Kez_Server_Flags.cpp, Kez_Client_Metadata.cpp).
#pragma once

#include <string_view>

#include "Kez_Changelist.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Project.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace kez_flags_detail {

using Error = Kez_Command_Error;

// A line about a request: "[conn:%] " first when the connection has an id; a client's own lines (no connection) go
// without it.
template <class... Args>
void log_request(const Kez_Connection *connection, Kez_Log_Level level, std::string_view format,
                 const Args &...args) {
    if (connection && connection->id != 0) {
        kez_log(level, "[conn:%] %", connection->id, tprint(format, args...));
    } else {
        kez_log(level, format, args...);
    }
}

// Whether the changelist's state is COMMITTED.
bool is_committed(const Kez_Changelist &cl);

// What a build-flag request names, found and checked in the order both sides check it.
struct Build_Flag_Target {
    Error error = Error::NONE;
    Kez_Project *project = nullptr;
    Kez_Build_Flag *flag = nullptr;
    Kez_Changelist *cl = nullptr;
    Kez_Changelist_Revision *revision = nullptr;
};

// The server passes its connection; the client (null connection) looks the changelist up without its entry and
// words a missing one its own way.
Build_Flag_Target find_build_flag_target(Kez_Project_Db &project_db, const Kez_Build_Flag_Change_Request &request,
                                         const Kez_Connection *connection);

} // namespace kez_flags_detail
