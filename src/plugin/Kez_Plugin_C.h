/* The editor plug-in interface of libkez_plugin.so, for C11 and C++ alike.
 *
 * An editor talks to a running Kez client of the same user through two one-way shared-memory channels per workspace.
 * The editor's end is made with kez_plugin_c_init and pumped with kez_plugin_c_update (every frame, say); requests
 * are queued with the kez_plugin_c_request_* procedures, each returning the request id that its response carries,
 * and responses and notifications come back through the two callbacks given at init, only inside
 * kez_plugin_c_update.
 *
 * The records below are both the C layout and the wire format: little-endian, natural alignment, a string or an
 * array is {count s64, data pointer}, a time is {low u64, high s64}, a bool one byte. A message's payload is the
 * record's image followed by the bytes its strings and arrays refer to, in member order; a reader sets every pointer
 * to those bytes, so a received record points into the received buffer. Every size and offset is pinned below.
 *
 * Strings are not terminated by a zero byte, except the arguments documented as C strings. A record handed to a
 * callback, and everything it points to, lives only during the call; results named *_talloc live until the next
 * kez_plugin_c_update or kez_plugin_c_deinit. The end record, every message buffer and the scratch come from the
 * host's alloc_proc (the small bookkeeping of the lists from the process heap), and its log lines go to the host's
 * logger_proc. One handle is used from one thread.
 */
#ifndef KEZ_PLUGIN_C_H
#define KEZ_PLUGIN_C_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(KEZ_PLUGIN_BUILDING)
#define KEZ_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define KEZ_PLUGIN_EXPORT
#endif

#ifdef __cplusplus
#define KEZ_PLUGIN_STATIC_ASSERT(condition) static_assert(condition, #condition)
#else
#define KEZ_PLUGIN_STATIC_ASSERT(condition) _Static_assert(condition, #condition)
#endif

/* Enumerations, all one byte. C++ sees `enum class Name : uint8_t { VALUE = n }`; C sees `typedef uint8_t Name`
 * with constants PREFIX_VALUE. */
#define KEZ_PLUGIN_REQUEST_TYPES(X)                                                                                   \
    X(KEZ_PLUGIN_REQUEST_, PING, 1)                                                                                   \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_LIST, 10)                                                                            \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_CREATE, 11)                                                                          \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_DELETE, 12)                                                                          \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_EDIT, 13)                                                                            \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_MOVE_FILES, 14)                                                                      \
    X(KEZ_PLUGIN_REQUEST_, WS_CL_COMMIT, 15)                                                                          \
    X(KEZ_PLUGIN_REQUEST_, FILE_STATE, 20)                                                                            \
    X(KEZ_PLUGIN_REQUEST_, FILE_LOCK, 21)                                                                             \
    X(KEZ_PLUGIN_REQUEST_, FILE_UNLOCK, 22)                                                                           \
    X(KEZ_PLUGIN_REQUEST_, FILE_REVERT, 23)                                                                           \
    X(KEZ_PLUGIN_REQUEST_, FILE_RESOLVE, 24)                                                                          \
    X(KEZ_PLUGIN_REQUEST_, FILE_COMMIT, 25)                                                                           \
    X(KEZ_PLUGIN_REQUEST_, FILE_HISTORY, 26)                                                                          \
    X(KEZ_PLUGIN_REQUEST_, FILE_GET, 27)                                                                              \
    X(KEZ_PLUGIN_REQUEST_, LOCK_GIVE, 40)                                                                             \
    X(KEZ_PLUGIN_REQUEST_, LOCK_ASK, 41)                                                                              \
    X(KEZ_PLUGIN_REQUEST_, CL_GET, 60)
#define KEZ_PLUGIN_NOTIFICATION_TYPES(X)                                                                              \
    X(KEZ_PLUGIN_NOTIFICATION_, WORKSPACE_INFO, 1)                                                                    \
    X(KEZ_PLUGIN_NOTIFICATION_, FILES_CHANGED, 10)                                                                    \
    X(KEZ_PLUGIN_NOTIFICATION_, LOCK_REQUEST, 20)                                                                     \
    X(KEZ_PLUGIN_NOTIFICATION_, LOCK_RESPONSE, 21)                                                                    \
    X(KEZ_PLUGIN_NOTIFICATION_, DISMISS, 100)
#define KEZ_PLUGIN_FILE_STATUSES(X)                                                                                   \
    X(KEZ_PLUGIN_FILE_STATUS_, NONE, 0)                                                                               \
    X(KEZ_PLUGIN_FILE_STATUS_, ADD, 1)                                                                                \
    X(KEZ_PLUGIN_FILE_STATUS_, MOD, 2)                                                                                \
    X(KEZ_PLUGIN_FILE_STATUS_, DEL, 3)                                                                                \
    X(KEZ_PLUGIN_FILE_STATUS_, IGNORED, 4)
#define KEZ_PLUGIN_FILE_LOCKS(X)                                                                                      \
    X(KEZ_PLUGIN_FILE_, LOCK_NONE, 0)                                                                                 \
    X(KEZ_PLUGIN_FILE_, LOCK_LOCAL, 1)                                                                                \
    X(KEZ_PLUGIN_FILE_, LOCK_REMOTE, 2)                                                                               \
    X(KEZ_PLUGIN_FILE_, LOCK_OWNER, 4)
#define KEZ_PLUGIN_FILE_CONFLICT_STATES(X)                                                                            \
    X(KEZ_PLUGIN_CONFLICT_, NONE, 0)                                                                                  \
    X(KEZ_PLUGIN_CONFLICT_, NEEDS_RESOLVING, 1)                                                                       \
    X(KEZ_PLUGIN_CONFLICT_, RESOLVED_OURS, 2)                                                                         \
    X(KEZ_PLUGIN_CONFLICT_, RESOLVED_THEIRS, 3)                                                                       \
    X(KEZ_PLUGIN_CONFLICT_, RESOLVED_MANUAL, 4)
#define KEZ_PLUGIN_DATA_TYPES(X)                                                                                      \
    X(KEZ_PLUGIN_DATA_, REQUEST, 0)                                                                                   \
    X(KEZ_PLUGIN_DATA_, RESPONSE, 1)                                                                                  \
    X(KEZ_PLUGIN_DATA_, NOTIFICATION, 2)
#define KEZ_PLUGIN_LOG_LEVELS(X)                                                                                      \
    X(KEZ_PLUGIN_LOG_, DEBUG, 0)                                                                                      \
    X(KEZ_PLUGIN_LOG_, INFO, 1)                                                                                       \
    X(KEZ_PLUGIN_LOG_, WARN, 2)                                                                                       \
    X(KEZ_PLUGIN_LOG_, ERROR, 3)

#ifdef __cplusplus
#define KEZ_PLUGIN_ENUM_MEMBER_(prefix, name, value) name = value,
#define KEZ_PLUGIN_ENUM(Name, LIST) enum class Name : uint8_t { LIST(KEZ_PLUGIN_ENUM_MEMBER_) };
#else
#define KEZ_PLUGIN_ENUM_MEMBER_(prefix, name, value) prefix##name = value,
#define KEZ_PLUGIN_ENUM(Name, LIST)                                                                                   \
    typedef uint8_t Name;                                                                                             \
    enum { LIST(KEZ_PLUGIN_ENUM_MEMBER_) };
#endif

KEZ_PLUGIN_ENUM(Kez_Plugin_Request_Type, KEZ_PLUGIN_REQUEST_TYPES)
KEZ_PLUGIN_ENUM(Kez_Plugin_Notification_Type, KEZ_PLUGIN_NOTIFICATION_TYPES)
KEZ_PLUGIN_ENUM(Kez_Plugin_File_Status, KEZ_PLUGIN_FILE_STATUSES)
KEZ_PLUGIN_ENUM(Kez_Plugin_File_Conflict_State, KEZ_PLUGIN_FILE_CONFLICT_STATES)
KEZ_PLUGIN_ENUM(Kez_Plugin_Data_Type, KEZ_PLUGIN_DATA_TYPES)
KEZ_PLUGIN_ENUM(Kez_Plugin_Log_Level, KEZ_PLUGIN_LOG_LEVELS)

/* Bit flags, in both languages KEZ_PLUGIN_FILE_LOCK_LOCAL 1, KEZ_PLUGIN_FILE_LOCK_REMOTE 2, KEZ_PLUGIN_FILE_LOCK_OWNER 4. */
#define KEZ_PLUGIN_FLAG_(prefix, name, value) prefix##name = value,
typedef uint8_t Kez_Plugin_File_Lock;
enum { KEZ_PLUGIN_FILE_LOCKS(KEZ_PLUGIN_FLAG_) };

#ifdef __cplusplus
extern "C" {
#endif

/* ---- strings, arrays, times ------------------------------------------------------------------------------------ */

typedef struct Kez_Plugin_String {
    int64_t count;
    const char *data;
} Kez_Plugin_String;

typedef struct Kez_Plugin_Timestamp128 {
    uint64_t low;
    int64_t high;
} Kez_Plugin_Timestamp128;

#define KEZ_PLUGIN_ARRAY(Name, Element)                                                                               \
    typedef struct Name {                                                                                             \
        int64_t count;                                                                                                \
        Element *data;                                                                                                \
    } Name;

KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_String, Kez_Plugin_String)
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_U32, uint32_t)
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_Bool, bool)

/* ---- element records -------------------------------------------------------------------------------------------- */

typedef struct Kez_Plugin_File_Conflict {
    Kez_Plugin_File_Conflict_State state;
    uint8_t padding[3];
    uint32_t base_cl_id;
    uint32_t base_cl_revision;
    uint32_t remote_cl_id;
    uint32_t remote_cl_revision;
} Kez_Plugin_File_Conflict;

/* One workspace file as the client sees it; `lock_owner` is empty when the file has no lock. */
typedef struct Kez_Plugin_File {
    uint32_t asset_id;
    uint32_t head_cl_id;
    Kez_Plugin_String lock_owner;
    Kez_Plugin_File_Status status;
    Kez_Plugin_File_Lock lock;
    uint8_t padding[2];
    Kez_Plugin_File_Conflict conflict;
} Kez_Plugin_File;
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_File, Kez_Plugin_File)

/* One workspace changelist; `cl_id` is the changelist id of its shelf. */
typedef struct Kez_Plugin_Ws_Cl {
    int64_t ws_cl_id;
    uint32_t cl_id;
    uint8_t padding[4];
    Kez_Plugin_String comment;
    Kez_Plugin_Array_String relative_paths;
    bool is_default;
    uint8_t padding2[7];
} Kez_Plugin_Ws_Cl;
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_Ws_Cl, Kez_Plugin_Ws_Cl)

typedef struct Kez_Plugin_File_Changed {
    Kez_Plugin_String relative_path;
    Kez_Plugin_File file;
} Kez_Plugin_File_Changed;
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_File_Changed, Kez_Plugin_File_Changed)

/* In a received FILE_HISTORY response the revision records follow variable-length strings, so they may sit at any
 * address: copy one out (memcpy) before reading its fields. */
typedef struct Kez_Plugin_File_Revision {
    uint32_t cl_id;
    uint32_t cl_revision;
    int64_t size;
    Kez_Plugin_Timestamp128 time;
    Kez_Plugin_String user;
    Kez_Plugin_String cl_comment;
    Kez_Plugin_String branch;
    Kez_Plugin_File_Status status;
    uint8_t padding[7];
} Kez_Plugin_File_Revision;
KEZ_PLUGIN_ARRAY(Kez_Plugin_File_History, Kez_Plugin_File_Revision)
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_File_History, Kez_Plugin_File_History)

/* The server version of one asset, asked for by FILE_GET (the capital L belongs to the name). */
typedef struct Kez_PLugin_File_Get {
    uint32_t cl_id;
    uint32_t cl_revision;
    uint32_t asset_id;
} Kez_PLugin_File_Get;
KEZ_PLUGIN_ARRAY(Kez_Plugin_Array_File_Get, Kez_PLugin_File_Get)

/* `branch_str` is the project's name, a colon and the branch's name. */
typedef struct Kez_Plugin_Workspace_Info {
    uint32_t project_id;
    uint32_t branch_id;
    uint32_t head_cl_id;
    uint32_t current_cl_id;
    Kez_Plugin_Array_U32 committed_cl_ids;
    Kez_Plugin_String branch_str;
} Kez_Plugin_Workspace_Info;

/* ---- messages ----------------------------------------------------------------------------------------------------- */

/* Image of 56 bytes; the content by `type`. */
typedef struct Kez_Plugin_Request {
    uint64_t id;
    Kez_Plugin_Request_Type type;
    uint8_t padding[7];
    union {
        struct {
            Kez_Plugin_String comment;
            Kez_Plugin_Array_String relative_paths;
        } ws_cl_create;
        struct {
            int64_t ws_cl_id;
        } ws_cl_delete;
        struct {
            int64_t ws_cl_id;
            Kez_Plugin_String comment;
        } ws_cl_edit;
        struct {
            int64_t ws_cl_id;
            Kez_Plugin_Array_String relative_paths;
        } ws_cl_move_files;
        struct {
            Kez_Plugin_String comment;
            int64_t ws_cl_id;
            bool keep_locks;
        } ws_cl_commit;
        /* FILE_STATE, FILE_LOCK, FILE_UNLOCK, FILE_REVERT, FILE_RESOLVE, FILE_HISTORY */
        struct {
            Kez_Plugin_Array_String relative_paths;
        } files;
        struct {
            Kez_Plugin_String comment;
            Kez_Plugin_Array_String relative_paths;
            bool keep_locks;
        } file_commit;
        struct {
            Kez_Plugin_Array_File_Get files;
            Kez_Plugin_String temp_path_override;
        } file_get;
        struct {
            Kez_Plugin_String relative_path;
            Kez_Plugin_String user; /* e-mail or user name */
            bool give;
        } lock_give;
        struct {
            Kez_Plugin_String relative_path;
        } lock_ask;
        struct {
            uint32_t cl_id; /* 0: the branch's head */
        } cl_get;
        uint8_t content[40];
    };
} Kez_Plugin_Request;

/* Image of 72 bytes: answers the request `request_id` of kind `type`. */
typedef struct Kez_Plugin_Response {
    uint64_t request_id;
    Kez_Plugin_Request_Type type;
    bool error;
    uint8_t padding[6];
    union {
        struct {
            int64_t process_id;
        } ping;
        struct {
            Kez_Plugin_Array_Ws_Cl ws_cls;
        } ws_cl_list;
        struct {
            Kez_Plugin_Ws_Cl ws_cl_create;
        } ws_cl_create;
        /* FILE_STATE, FILE_LOCK, FILE_UNLOCK, FILE_REVERT */
        struct {
            Kez_Plugin_Array_File files;
        } files;
        struct {
            Kez_Plugin_Array_File_History histories;
        } file_history;
        struct {
            Kez_Plugin_Array_Bool success;
        } file_get;
        uint8_t content[56];
    };
} Kez_Plugin_Response;

/* Image of 64 bytes. `id` is the client's id of a lock request or lock response (what a dismissal names), else 0. */
typedef struct Kez_Plugin_Notification {
    Kez_Plugin_Notification_Type type;
    uint8_t padding[7];
    uint64_t id;
    union {
        Kez_Plugin_Workspace_Info workspace_info;
        struct {
            Kez_Plugin_Array_File_Changed files_changed;
        } files_changed;
        struct {
            Kez_Plugin_String relative_path;
            Kez_Plugin_String requester;
        } lock_request;
        struct {
            Kez_Plugin_String relative_path;
            Kez_Plugin_String responder;
            bool accepted;
        } lock_response;
        struct {
            uint64_t notification_id;
        } dismiss;
        uint8_t content[48];
    };
} Kez_Plugin_Notification;

/* One whole message, serialised: `count` payload bytes in `bytes`. */
typedef struct Kez_Plugin_Data {
    uint64_t id;
    int64_t count;
    int64_t cursor;
    uint8_t *bytes;
    Kez_Plugin_Data_Type type;
} Kez_Plugin_Data;

typedef struct Kez_Plugin_Calendar {
    int32_t year;
    int8_t month;  /* 1 to 12 */
    int8_t day;    /* 1 to 31 */
    int8_t hour;
    int8_t minute;
    int8_t second;
    int16_t millisecond;
} Kez_Plugin_Calendar;

/* ---- the interface ------------------------------------------------------------------------------------------------- */

typedef struct Kez_Plugin Kez_Plugin;

typedef void *(*Kez_Plugin_Alloc_Proc)(int64_t size);
typedef void (*Kez_Plugin_Free_Proc)(void *memory);
typedef void *(*Kez_Plugin_Realloc_Proc)(void *memory, int64_t size, int64_t old_size);
typedef void (*Kez_Plugin_Logger_Proc)(Kez_Plugin_String message, Kez_Plugin_Log_Level level);
typedef void (*Kez_Plugin_Response_Callback)(Kez_Plugin_Response *response);
typedef void (*Kez_Plugin_Notification_Callback)(Kez_Plugin_Notification *notification);

/* The editor's end for a workspace (C strings; null counts as empty): its channel "Kez_Plugin_C_<path>" is created
 * and it attaches to the client's "Kez_Plugin_<path>" when that exists. Null only when alloc_proc fails. */
KEZ_PLUGIN_EXPORT Kez_Plugin *kez_plugin_c_init(const char *workspace_path, const char *temp_path_override,
                                                Kez_Plugin_Alloc_Proc alloc_proc, Kez_Plugin_Free_Proc free_proc,
                                                Kez_Plugin_Realloc_Proc realloc_proc,
                                                Kez_Plugin_Logger_Proc logger_proc,
                                                Kez_Plugin_Response_Callback response_callback,
                                                Kez_Plugin_Notification_Callback notification_callback);
/* Reads the pieces waiting, hands complete messages to the callbacks, sends every piece that fits, then
 * frees every *_talloc result. */
KEZ_PLUGIN_EXPORT void kez_plugin_c_update(Kez_Plugin *plugin);
/* Closes the end and frees everything it took; the handle is invalid afterwards. */
KEZ_PLUGIN_EXPORT void kez_plugin_c_deinit(Kez_Plugin *plugin);
KEZ_PLUGIN_EXPORT bool kez_plugin_c_is_connected(Kez_Plugin *plugin);
/* The last WORKSPACE_INFO received (all zero before); its array and string live until the next one arrives. */
KEZ_PLUGIN_EXPORT Kez_Plugin_Workspace_Info kez_plugin_c_workspace_info(Kez_Plugin *plugin);
KEZ_PLUGIN_EXPORT void kez_plugin_c_notification_dismiss(Kez_Plugin *plugin, uint64_t notification_id);

/* Each returns the request id (0 when the host's allocator failed and nothing was queued). The strings and arrays
 * given are copied. */
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ping(Kez_Plugin *plugin);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_list(Kez_Plugin *plugin);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_create(Kez_Plugin *plugin, Kez_Plugin_String comment,
                                                             Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_delete(Kez_Plugin *plugin, int64_t ws_cl_id);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_edit(Kez_Plugin *plugin, int64_t ws_cl_id,
                                                           Kez_Plugin_String comment);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_move_files(Kez_Plugin *plugin, int64_t ws_cl_id,
                                                                 Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_ws_cl_commit(Kez_Plugin *plugin, Kez_Plugin_String comment,
                                                             int64_t ws_cl_id, bool keep_locks);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_state(Kez_Plugin *plugin, Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_lock(Kez_Plugin *plugin, Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_unlock(Kez_Plugin *plugin,
                                                            Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_revert(Kez_Plugin *plugin,
                                                            Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_resolve(Kez_Plugin *plugin,
                                                             Kez_Plugin_Array_String relative_paths);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_commit(Kez_Plugin *plugin, Kez_Plugin_String comment,
                                                            Kez_Plugin_Array_String relative_paths, bool keep_locks);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_history(Kez_Plugin *plugin,
                                                             Kez_Plugin_Array_String relative_paths);
/* The request carries the end's temp path override. */
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_file_get(Kez_Plugin *plugin, Kez_Plugin_Array_File_Get files);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_lock_give(Kez_Plugin *plugin, Kez_Plugin_String relative_path,
                                                          Kez_Plugin_String user, bool give);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_lock_ownership(Kez_Plugin *plugin, Kez_Plugin_String relative_path);
KEZ_PLUGIN_EXPORT uint64_t kez_plugin_c_request_get_cl(Kez_Plugin *plugin, uint32_t cl_id);

/* Readers of a received payload (normally called by the end itself); null for a malformed payload. */
KEZ_PLUGIN_EXPORT Kez_Plugin_Response *kez_plugin_deserialize_response_talloc(Kez_Plugin *plugin,
                                                                              Kez_Plugin_Data *plugin_data);
KEZ_PLUGIN_EXPORT Kez_Plugin_Notification *kez_plugin_deserialize_notification_talloc(Kez_Plugin *plugin,
                                                                                      Kez_Plugin_Data *plugin_data);

/* ---- utilities ---------------------------------------------------------------------------------------------------- */

/* A copy of the C string with every CR LF made LF (a lone CR stays); null gives an empty string. */
KEZ_PLUGIN_EXPORT Kez_Plugin_String kez_plugin_c_string_talloc(Kez_Plugin *plugin, const char *str);
/* `size` unset strings (none, null data, for a size of 0 or less). */
KEZ_PLUGIN_EXPORT Kez_Plugin_Array_String kez_plugin_c_array_string_talloc(Kez_Plugin *plugin, int64_t size);
/* Element `index`, or an empty string outside the array. */
KEZ_PLUGIN_EXPORT Kez_Plugin_String kez_plugin_c_array_string_get(const Kez_Plugin_Array_String *array, int64_t index);
/* Stores the pair (no copy) at `index`; nothing outside the array. */
KEZ_PLUGIN_EXPORT void kez_plugin_c_array_string_set(Kez_Plugin_Array_String *array, int64_t index,
                                                     Kez_Plugin_String str);
KEZ_PLUGIN_EXPORT Kez_Plugin_Calendar kez_plugin_c_time_to_calendar(Kez_Plugin *plugin, Kez_Plugin_Timestamp128 time);
/* Where the client writes the server's version of an asset that a FILE_GET asked for:
 * <folder><name>_[remote][<cl>_<revision>][<asset>].<extension>, the folder being the temp path override or
 * <workspace>.kez/<project>/<branch>/temp/. */
KEZ_PLUGIN_EXPORT Kez_Plugin_String kez_plugin_c_get_temp_file_absolute_path_talloc(Kez_Plugin *plugin,
                                                                                    Kez_Plugin_String relative_path,
                                                                                    uint32_t cl_id,
                                                                                    uint32_t cl_revision,
                                                                                    uint32_t asset_id);
/* The host's procedures as the end uses them (exported for hosts that wrap them). `kind` 0 allocates `size` bytes,
 * 1 resizes `old_memory` from `old_size` to `size`, 2 frees `old_memory`; anything else yields null. */
KEZ_PLUGIN_EXPORT void *kez_plugin_c_allocator_proc(Kez_Plugin *plugin, int kind, int64_t size, void *old_memory,
                                                    int64_t old_size);
/* `flags`: 1 error, 2 warning, 4 verbose only, 8 very verbose only (mapped to ERROR, WARN, DEBUG, else INFO). */
KEZ_PLUGIN_EXPORT void kez_plugin_c_logger_wrapper_proc(Kez_Plugin *plugin, Kez_Plugin_String message,
                                                        uint32_t flags);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- layouts -------------------------------------------------------------------------------------------------- */

KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_String) == 16 && sizeof(Kez_Plugin_Array_String) == 16);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Timestamp128) == 16 && sizeof(bool) == 1);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_File_Conflict) == 20);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_File_Conflict, base_cl_id) == 4 &&
                         offsetof(Kez_Plugin_File_Conflict, base_cl_revision) == 8 &&
                         offsetof(Kez_Plugin_File_Conflict, remote_cl_id) == 12 &&
                         offsetof(Kez_Plugin_File_Conflict, remote_cl_revision) == 16);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_File) == 48);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_File, head_cl_id) == 4 && offsetof(Kez_Plugin_File, lock_owner) == 8 &&
                         offsetof(Kez_Plugin_File, status) == 24 && offsetof(Kez_Plugin_File, lock) == 25 &&
                         offsetof(Kez_Plugin_File, conflict) == 28);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Ws_Cl) == 56);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Ws_Cl, cl_id) == 8 && offsetof(Kez_Plugin_Ws_Cl, comment) == 16 &&
                         offsetof(Kez_Plugin_Ws_Cl, relative_paths) == 32 &&
                         offsetof(Kez_Plugin_Ws_Cl, is_default) == 48);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_File_Changed) == 64 && offsetof(Kez_Plugin_File_Changed, file) == 16);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_File_History) == 16);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_File_Revision) == 88);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_File_Revision, cl_revision) == 4 &&
                         offsetof(Kez_Plugin_File_Revision, size) == 8 &&
                         offsetof(Kez_Plugin_File_Revision, time) == 16 &&
                         offsetof(Kez_Plugin_File_Revision, user) == 32 &&
                         offsetof(Kez_Plugin_File_Revision, cl_comment) == 48 &&
                         offsetof(Kez_Plugin_File_Revision, branch) == 64 &&
                         offsetof(Kez_Plugin_File_Revision, status) == 80);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_PLugin_File_Get) == 12 && offsetof(Kez_PLugin_File_Get, cl_revision) == 4 &&
                         offsetof(Kez_PLugin_File_Get, asset_id) == 8);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Workspace_Info) == 48);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Workspace_Info, branch_id) == 4 &&
                         offsetof(Kez_Plugin_Workspace_Info, head_cl_id) == 8 &&
                         offsetof(Kez_Plugin_Workspace_Info, current_cl_id) == 12 &&
                         offsetof(Kez_Plugin_Workspace_Info, committed_cl_ids) == 16 &&
                         offsetof(Kez_Plugin_Workspace_Info, branch_str) == 32);

KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Request) == 56 && offsetof(Kez_Plugin_Request, type) == 8);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, ws_cl_create.comment) == 16 &&
                         offsetof(Kez_Plugin_Request, ws_cl_create.relative_paths) == 32);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, ws_cl_delete.ws_cl_id) == 16);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, ws_cl_edit.ws_cl_id) == 16 &&
                         offsetof(Kez_Plugin_Request, ws_cl_edit.comment) == 24);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, ws_cl_move_files.ws_cl_id) == 16 &&
                         offsetof(Kez_Plugin_Request, ws_cl_move_files.relative_paths) == 24);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, ws_cl_commit.comment) == 16 &&
                         offsetof(Kez_Plugin_Request, ws_cl_commit.ws_cl_id) == 32 &&
                         offsetof(Kez_Plugin_Request, ws_cl_commit.keep_locks) == 40);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, files.relative_paths) == 16);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, file_commit.comment) == 16 &&
                         offsetof(Kez_Plugin_Request, file_commit.relative_paths) == 32 &&
                         offsetof(Kez_Plugin_Request, file_commit.keep_locks) == 48);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, file_get.files) == 16 &&
                         offsetof(Kez_Plugin_Request, file_get.temp_path_override) == 32);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, lock_give.relative_path) == 16 &&
                         offsetof(Kez_Plugin_Request, lock_give.user) == 32 &&
                         offsetof(Kez_Plugin_Request, lock_give.give) == 48);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Request, lock_ask.relative_path) == 16 &&
                         offsetof(Kez_Plugin_Request, cl_get.cl_id) == 16);

KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Response) == 72 && offsetof(Kez_Plugin_Response, type) == 8 &&
                         offsetof(Kez_Plugin_Response, error) == 9);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Response, ping.process_id) == 16 &&
                         offsetof(Kez_Plugin_Response, ws_cl_list.ws_cls) == 16 &&
                         offsetof(Kez_Plugin_Response, ws_cl_create.ws_cl_create) == 16 &&
                         offsetof(Kez_Plugin_Response, files.files) == 16 &&
                         offsetof(Kez_Plugin_Response, file_history.histories) == 16 &&
                         offsetof(Kez_Plugin_Response, file_get.success) == 16);

KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Notification) == 64 && offsetof(Kez_Plugin_Notification, id) == 8);
KEZ_PLUGIN_STATIC_ASSERT(offsetof(Kez_Plugin_Notification, workspace_info) == 16 &&
                         offsetof(Kez_Plugin_Notification, files_changed.files_changed) == 16 &&
                         offsetof(Kez_Plugin_Notification, lock_request.relative_path) == 16 &&
                         offsetof(Kez_Plugin_Notification, lock_request.requester) == 32 &&
                         offsetof(Kez_Plugin_Notification, lock_response.responder) == 32 &&
                         offsetof(Kez_Plugin_Notification, lock_response.accepted) == 48 &&
                         offsetof(Kez_Plugin_Notification, dismiss.notification_id) == 16);
KEZ_PLUGIN_STATIC_ASSERT(sizeof(Kez_Plugin_Calendar) == 12);

#endif /* KEZ_PLUGIN_C_H */
