// The exported C interface of libkez_plugin.so (see Kez_Plugin_C.h): the editor's end with its own allocator and
// logger, the request procedures and the utilities. Every exported procedure runs with the end's context, so the
// end's log lines go to the host's logger; message buffers, scratch and the end record come from the host's
// allocator. A host procedure that fails is never followed by a use of its null result: a request is then not
// queued (0), an incoming message is dropped, and kez_plugin_c_init returns null.
#include "Kez_Plugin_C.h"

#include <ctime>
#include <memory>
#include <new>

#include "Kez_Plugin.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Lets a C host drive one editor end: kez_plugin_c_init builds the record, the request procedures
// queue work on it, kez_plugin_c_update moves the messages and runs the host's callbacks, and
// kez_plugin_c_deinit ends it. The request procedures differ in the fields they fill, while
// queue_request does the numbering, serialising and queueing for them. Results of the talloc
// procedures share the end's scratch, which is emptied at the end of an update, so the host must
// use or copy them before then. No lock is taken here, so calls on one end must not overlap.
constexpr int64_t PLUGIN_C_TEMP_BYTES = 16'384;
// The kinds kez_plugin_c_allocator_proc understands. It is exported and takes them as a plain int,
// so the numbers are part of the C interface and must not change.
enum : int { ALLOCATE = 0, RESIZE = 1, FREE = 2 };

// Matches the shape Kez_Plugin_Allocator expects: the opaque first argument is the end itself, as
// stored in `allocator` by kez_plugin_c_init. Going through the exported procedure keeps the size
// and null checks in one place.
void *c_allocate(void *plugin, int64_t bytes) {
    return kez_plugin_c_allocator_proc(static_cast<Kez_Plugin *>(plugin), ALLOCATE, bytes, nullptr, 0);
}
void c_release(void *plugin, void *memory) {
    kez_plugin_c_allocator_proc(static_cast<Kez_Plugin *>(plugin), FREE, 0, memory, 0);
}

// The runtime's sink while an exported procedure runs: hands each line to the host with its flags. The host is told
// the level only: a progress line goes as any line of its level.
void plugin_sink(std::string_view message, void *data, Log_Info info) {
    // Progress is removed first so that a line carrying nothing else counts as having no flags and
    // takes its level from `user_flags` below. A progress line logged as WARN thus ends with
    // LOG_FLAG_WARNING, not as INFO.
    uint32_t flags = info.common_flags & ~LOG_FLAG_PROGRESS;
    if (flags == 0) {
        switch (static_cast<Kez_Log_Level>(info.user_flags)) {
        case Kez_Log_Level::ERROR: flags = LOG_FLAG_ERROR; break;
        case Kez_Log_Level::WARN: flags = LOG_FLAG_WARNING; break;
        case Kez_Log_Level::DEBUG: flags = LOG_FLAG_VERBOSE_ONLY; break;
        // INFO has no flag of its own: 0 stays 0, which the logger wrapper turns back into INFO.
        case Kez_Log_Level::INFO: break;
        }
    }
    kez_plugin_c_logger_wrapper_proc(static_cast<Kez_Plugin *>(data), kez_plugin_string(message), flags);
}

// The end's context for the length of one exported call.
class Plugin_Call {
public:
    // The member `scope_` is constructed before this body runs, so the scope is already open when
    // the logger is replaced. The context then points at the end, so a Plugin_Call must be gone
    // before the end is destroyed.
    explicit Plugin_Call(Kez_Plugin *plugin) {
        context.logger = plugin_sink;
        context.logger_data = plugin;
    }

private:
    Context_Scope scope_;
};

// Serialises and queues a request built by `fill`; its id, or 0 when nothing was queued.
template <class Fill>
uint64_t queue_request(Kez_Plugin *plugin, Kez_Plugin_Request_Type type, Fill fill) {
    if (!plugin) return 0;
    Plugin_Call call(plugin);
    // Fields that `fill` does not set go out as zero, which is why PING and WS_CL_LIST can pass an
    // empty `fill`.
    Kez_Plugin_Request request = kez_plugin_zeroed<Kez_Plugin_Request>();
    // The id is only tried here and becomes the counter's value once the send has worked. With
    // last_id 41 the request gets 42; if it cannot be queued, last_id stays 41 and the next
    // request tries 42 again. Since a first id is 1, 0 is free to mean failure.
    request.id = plugin->last_id + 1;
    request.type = type;
    fill(request);
    // The strings and arrays set by `fill` still point at the caller's memory. They are serialised
    // inside this call, so the caller may release them as soon as it returns.
    if (!kez_plugin_send(*plugin, request)) return 0;
    plugin->last_id = request.id;
    return request.id;
}

// Copies text into the end's scratch, so it lasts until the next update ends. The copy has no
// terminating zero: the host must go by the count. Empty text and a failed allocation both give
// {0, nullptr}.
Kez_Plugin_String temp_copy(Kez_Plugin *plugin, std::string_view text) {
    if (text.empty()) return {0, nullptr};
    char *memory = static_cast<char *>(plugin->temp.allocate(static_cast<int64_t>(text.size())));
    if (!memory) return {0, nullptr};
    std::memcpy(memory, text.data(), text.size());
    return {static_cast<int64_t>(text.size()), memory};
}

} // namespace

extern "C" {

Kez_Plugin *kez_plugin_c_init(const char *workspace_path, const char *temp_path_override,
                              Kez_Plugin_Alloc_Proc alloc_proc, Kez_Plugin_Free_Proc free_proc,
                              Kez_Plugin_Realloc_Proc realloc_proc, Kez_Plugin_Logger_Proc logger_proc,
                              Kez_Plugin_Response_Callback response_callback,
                              Kez_Plugin_Notification_Callback notification_callback) {
    // The resize procedure, the logger and both callbacks may be null, but without these two the
    // end could neither be created nor released.
    if (!alloc_proc || !free_proc) return nullptr;
    // The host's procedure is called directly because kez_plugin_c_allocator_proc needs an end to
    // find it in.
    void *memory = alloc_proc(static_cast<int64_t>(sizeof(Kez_Plugin)));
    if (!memory) return nullptr;
    // The record holds strings, vectors and channels, so it has to be constructed in the raw
    // memory before a field is assigned.
    Kez_Plugin *plugin = std::construct_at(static_cast<Kez_Plugin *>(memory));
    plugin->is_c_interface = true;
    plugin->alloc_proc = alloc_proc;
    plugin->free_proc = free_proc;
    plugin->realloc_proc = realloc_proc;
    plugin->logger_proc = logger_proc;
    plugin->c_response_callback = response_callback;
    plugin->c_notification_callback = notification_callback;
    // Needs the procedures stored above, and has to come before the scratch and the channels are
    // set up, as both may allocate. The scratch keeps a pointer to this field, so the record must
    // stay at its address for life.
    plugin->allocator = {c_allocate, c_release, plugin};
    if (!plugin->temp.init(plugin->allocator, PLUGIN_C_TEMP_BYTES)) {
        // No channel has been opened at this point, so undoing the construction and returning the
        // memory is enough.
        std::destroy_at(plugin);
        free_proc(memory);
        return nullptr;
    }
    {
        // The inner block ends the context before the function returns, so lines logged while
        // opening reach the host and later ones from the host's own thread do not.
        Plugin_Call call(plugin);
        // A null path is opened as an empty one, since a string_view cannot be built from a null
        // pointer.
        kez_plugin_init(*plugin, workspace_path ? std::string_view(workspace_path) : std::string_view());
    }
    plugin->temp_path_override = temp_path_override ? temp_path_override : "";
    return plugin;
}

void kez_plugin_c_update(Kez_Plugin *plugin) {
    if (!plugin) return;
    Plugin_Call call(plugin);
    kez_plugin_update(*plugin);
    // Comes after the update because callbacks run inside it and may still read scratch. This also
    // ends the life of talloc results made before the update, such as an array built for a
    // request.
    plugin->temp.reset();
}

void kez_plugin_c_deinit(Kez_Plugin *plugin) {
    if (!plugin) return;
    // Copied out first, because the record that holds it is destroyed before its memory is
    // released.
    Kez_Plugin_Free_Proc free_proc = plugin->free_proc;
    {
        Plugin_Call call(plugin);
        kez_plugin_deinit(*plugin);
        // Scratch goes back through the host's procedures, which are read from the record, so it
        // is released while the record is still whole.
        plugin->temp.release_all();
    }
    std::destroy_at(plugin);
    free_proc(plugin);
}

bool kez_plugin_c_is_connected(Kez_Plugin *plugin) { return plugin && plugin->is_writer_connected; }

// The struct is returned by value, but its array and string still point into the end's own
// storage. They hold until another WORKSPACE_INFO arrives or the end is closed, so a host that
// keeps them longer must copy them. A null end gives a zeroed struct.
Kez_Plugin_Workspace_Info kez_plugin_c_workspace_info(Kez_Plugin *plugin) {
    if (!plugin) return kez_plugin_zeroed<Kez_Plugin_Workspace_Info>();
    return plugin->workspace_info;
}

// Sent as a notification, so it does not go through queue_request and the caller gets no id to
// match with an answer.
void kez_plugin_c_notification_dismiss(Kez_Plugin *plugin, uint64_t notification_id) {
    if (!plugin) return;
    Plugin_Call call(plugin);
    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Kez_Plugin_Notification_Type::DISMISS;
    notification.dismiss.notification_id = notification_id;
    kez_plugin_send(*plugin, notification);
}

uint64_t kez_plugin_c_request_ping(Kez_Plugin *plugin) {
    return queue_request(plugin, Kez_Plugin_Request_Type::PING, [](Kez_Plugin_Request &) {});
}

uint64_t kez_plugin_c_request_ws_cl_list(Kez_Plugin *plugin) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_LIST, [](Kez_Plugin_Request &) {});
}

uint64_t kez_plugin_c_request_ws_cl_create(Kez_Plugin *plugin, Kez_Plugin_String comment,
                                           Kez_Plugin_Array_String relative_paths) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_CREATE, [&](Kez_Plugin_Request &r) {
        r.ws_cl_create.comment = comment;
        r.ws_cl_create.relative_paths = relative_paths;
    });
}

uint64_t kez_plugin_c_request_ws_cl_delete(Kez_Plugin *plugin, int64_t ws_cl_id) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_DELETE,
                         [&](Kez_Plugin_Request &r) { r.ws_cl_delete.ws_cl_id = ws_cl_id; });
}

uint64_t kez_plugin_c_request_ws_cl_edit(Kez_Plugin *plugin, int64_t ws_cl_id, Kez_Plugin_String comment) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_EDIT, [&](Kez_Plugin_Request &r) {
        r.ws_cl_edit.ws_cl_id = ws_cl_id;
        r.ws_cl_edit.comment = comment;
    });
}

uint64_t kez_plugin_c_request_ws_cl_move_files(Kez_Plugin *plugin, int64_t ws_cl_id,
                                               Kez_Plugin_Array_String relative_paths) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_MOVE_FILES, [&](Kez_Plugin_Request &r) {
        r.ws_cl_move_files.ws_cl_id = ws_cl_id;
        r.ws_cl_move_files.relative_paths = relative_paths;
    });
}

uint64_t kez_plugin_c_request_ws_cl_commit(Kez_Plugin *plugin, Kez_Plugin_String comment, int64_t ws_cl_id,
                                           bool keep_locks) {
    return queue_request(plugin, Kez_Plugin_Request_Type::WS_CL_COMMIT, [&](Kez_Plugin_Request &r) {
        r.ws_cl_commit.comment = comment;
        r.ws_cl_commit.ws_cl_id = ws_cl_id;
        r.ws_cl_commit.keep_locks = keep_locks;
    });
}

// For requests whose only data is a list of paths: they share the `files` member, and the type
// alone tells the receiver what to do with it.
#define KEZ_PLUGIN_PATHS_REQUEST_(procedure, kind)                                                                     \
    uint64_t procedure(Kez_Plugin *plugin, Kez_Plugin_Array_String relative_paths) {                                   \
        return queue_request(plugin, Kez_Plugin_Request_Type::kind,                                                    \
                             [&](Kez_Plugin_Request &r) { r.files.relative_paths = relative_paths; });                 \
    }
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_state, FILE_STATE)
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_lock, FILE_LOCK)
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_unlock, FILE_UNLOCK)
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_revert, FILE_REVERT)
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_resolve, FILE_RESOLVE)
KEZ_PLUGIN_PATHS_REQUEST_(kez_plugin_c_request_file_history, FILE_HISTORY)
#undef KEZ_PLUGIN_PATHS_REQUEST_

uint64_t kez_plugin_c_request_file_commit(Kez_Plugin *plugin, Kez_Plugin_String comment,
                                          Kez_Plugin_Array_String relative_paths, bool keep_locks) {
    return queue_request(plugin, Kez_Plugin_Request_Type::FILE_COMMIT, [&](Kez_Plugin_Request &r) {
        r.file_commit.comment = comment;
        r.file_commit.relative_paths = relative_paths;
        r.file_commit.keep_locks = keep_locks;
    });
}

uint64_t kez_plugin_c_request_file_get(Kez_Plugin *plugin, Kez_Plugin_Array_File_Get files) {
    return queue_request(plugin, Kez_Plugin_Request_Type::FILE_GET, [&](Kez_Plugin_Request &r) {
        r.file_get.files = files;
        // Sends the folder that kez_plugin_c_get_temp_file_absolute_path_talloc also uses, so both
        // ends can arrive at the same file name. An empty string stands for the workspace's
        // temporary folder.
        r.file_get.temp_path_override = kez_plugin_string(plugin->temp_path_override);
    });
}

uint64_t kez_plugin_c_request_lock_give(Kez_Plugin *plugin, Kez_Plugin_String relative_path, Kez_Plugin_String user,
                                        bool give) {
    return queue_request(plugin, Kez_Plugin_Request_Type::LOCK_GIVE, [&](Kez_Plugin_Request &r) {
        r.lock_give.relative_path = relative_path;
        r.lock_give.user = user;
        r.lock_give.give = give;
    });
}

uint64_t kez_plugin_c_request_lock_ownership(Kez_Plugin *plugin, Kez_Plugin_String relative_path) {
    return queue_request(plugin, Kez_Plugin_Request_Type::LOCK_ASK,
                         [&](Kez_Plugin_Request &r) { r.lock_ask.relative_path = relative_path; });
}

uint64_t kez_plugin_c_request_get_cl(Kez_Plugin *plugin, uint32_t cl_id) {
    return queue_request(plugin, Kez_Plugin_Request_Type::CL_GET, [&](Kez_Plugin_Request &r) { r.cl_get.cl_id = cl_id; });
}

// The response is read in place with its arrays in scratch, so it is usable only while both
// `plugin_data` and the current scratch live. Copy what must outlast the callback or the next
// update.
Kez_Plugin_Response *kez_plugin_deserialize_response_talloc(Kez_Plugin *plugin, Kez_Plugin_Data *plugin_data) {
    if (!plugin || !plugin_data) return nullptr;
    Plugin_Call call(plugin);
    return kez_plugin_read_response(*plugin, *plugin_data);
}

// Unlike a response, this is read from the data alone, without the end's scratch. The end is
// needed only so that log lines reach the host.
Kez_Plugin_Notification *kez_plugin_deserialize_notification_talloc(Kez_Plugin *plugin,
                                                                    Kez_Plugin_Data *plugin_data) {
    if (!plugin || !plugin_data) return nullptr;
    Plugin_Call call(plugin);
    return kez_plugin_read_notification(*plugin_data);
}

// Copies a C string into scratch with each "\r\n" turned into "\n". The input's length is enough
// room, since characters are only dropped: "a\r\nb" takes 4 bytes and returns a count of 3. The
// result has no terminating zero.
Kez_Plugin_String kez_plugin_c_string_talloc(Kez_Plugin *plugin, const char *str) {
    if (!plugin || !str) return {0, nullptr};
    const std::string_view text(str);
    if (text.empty()) return {0, nullptr};
    char *out = static_cast<char *>(plugin->temp.allocate(static_cast<int64_t>(text.size())));
    if (!out) return {0, nullptr};
    int64_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a '\r' directly before '\n' is dropped, so a lone one stays and "\r\r\n" becomes
        // "\r\n". The bounds test comes first so that a final '\r' does not read past the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out[count++] = text[i];
    }
    return {count, out};
}

Kez_Plugin_Array_String kez_plugin_c_array_string_talloc(Kez_Plugin *plugin, int64_t size) {
    // Dividing the limit, instead of multiplying the size, rejects a count whose byte size would
    // overflow int64_t before that product is computed.
    if (!plugin || size <= 0 || size > INT64_MAX / static_cast<int64_t>(sizeof(Kez_Plugin_String))) return {0, nullptr};
    auto *data = static_cast<Kez_Plugin_String *>(
        plugin->temp.allocate(size * static_cast<int64_t>(sizeof(Kez_Plugin_String))));
    if (!data) return {0, nullptr};
    // Scratch is reused between updates and may hold old bytes. Zeroing makes elements the host
    // never sets read as empty strings instead of stray pointers.
    std::memset(static_cast<void *>(data), 0, static_cast<size_t>(size) * sizeof(Kez_Plugin_String));
    return {size, data};
}

Kez_Plugin_String kez_plugin_c_array_string_get(const Kez_Plugin_Array_String *array, int64_t index) {
    if (!array || !array->data || index < 0 || index >= array->count) return {0, nullptr};
    return array->data[index];
}

// Stores the view, not the text, so the characters must stay alive until the array has been used
// in a request. An index outside the array is ignored.
void kez_plugin_c_array_string_set(Kez_Plugin_Array_String *array, int64_t index, Kez_Plugin_String str) {
    if (!array || !array->data || index < 0 || index >= array->count) return;
    array->data[index] = str;
}

// Gives the time in UTC, not in the host's time zone. The end is not used, so it may be null; a
// time gmtime_r cannot represent gives an all-zero calendar.
Kez_Plugin_Calendar kez_plugin_c_time_to_calendar(Kez_Plugin *, Kez_Plugin_Timestamp128 time) {
    Kez_Plugin_Calendar calendar{};
    int64_t seconds = 0, nanoseconds = 0;
    timestamp_to_unix(Timestamp128{time.low, time.high}, &seconds, &nanoseconds);
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts{};
    if (!gmtime_r(&t, &parts)) return calendar;
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January
    // 2024.
    calendar.year = parts.tm_year + 1900;
    calendar.month = static_cast<int8_t>(parts.tm_mon + 1);
    calendar.day = static_cast<int8_t>(parts.tm_mday);
    calendar.hour = static_cast<int8_t>(parts.tm_hour);
    calendar.minute = static_cast<int8_t>(parts.tm_min);
    calendar.second = static_cast<int8_t>(parts.tm_sec);
    // Whole milliseconds, with the rest cut off: 123,999,999 ns gives 123.
    calendar.millisecond = static_cast<int16_t>(nanoseconds / 1'000'000);
    return calendar;
}

Kez_Plugin_String kez_plugin_c_get_temp_file_absolute_path_talloc(Kez_Plugin *plugin, Kez_Plugin_String relative_path,
                                                                  uint32_t cl_id, uint32_t cl_revision,
                                                                  uint32_t asset_id) {
    if (!plugin) return {0, nullptr};
    Plugin_Call call(plugin);
    // The override is joined to the file name as it stands, so it must end in a separator. The
    // default built below already does.
    std::string folder = plugin->temp_path_override;
    if (folder.empty())
        folder = tprint("%.kez/%/%/temp/", plugin->workspace_path, plugin->workspace_info.project_id,
                        plugin->workspace_info.branch_id);
    // The path is built in a temporary string that ends with this statement, so the host gets a
    // copy in scratch.
    return temp_copy(plugin, kez_plugin_temp_file_path(folder, kez_plugin_view(relative_path), cl_id, cl_revision,
                                                       asset_id));
}

// The one gate to the host's memory procedures. A negative size, a missing procedure or an unknown
// kind gives null without calling the host, and freeing null does nothing. Note that the host's
// resize procedure takes the new size before the old one.
void *kez_plugin_c_allocator_proc(Kez_Plugin *plugin, int kind, int64_t size, void *old_memory, int64_t old_size) {
    if (!plugin) return nullptr;
    switch (kind) {
    case ALLOCATE: return plugin->alloc_proc && size >= 0 ? plugin->alloc_proc(size) : nullptr;
    case RESIZE: return plugin->realloc_proc && size >= 0 ? plugin->realloc_proc(old_memory, size, old_size) : nullptr;
    case FREE:
        if (plugin->free_proc && old_memory) plugin->free_proc(old_memory);
        return nullptr;
    default: return nullptr;
    }
}

void kez_plugin_c_logger_wrapper_proc(Kez_Plugin *plugin, Kez_Plugin_String message, uint32_t flags) {
    if (!plugin || !plugin->logger_proc) return;
    // The most severe flag wins when several are set: error and verbose together are reported as
    // ERROR. A line with none of the tested flags stays INFO.
    Kez_Plugin_Log_Level level = Kez_Plugin_Log_Level::INFO;
    if (flags & LOG_FLAG_ERROR)
        level = Kez_Plugin_Log_Level::ERROR;
    else if (flags & LOG_FLAG_WARNING)
        level = Kez_Plugin_Log_Level::WARN;
    else if (flags & (LOG_FLAG_VERBOSE_ONLY | LOG_FLAG_VERY_VERBOSE_ONLY))
        level = Kez_Plugin_Log_Level::DEBUG;
    plugin->logger_proc(message, level);
}

} // extern "C"
