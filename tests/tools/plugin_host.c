/* An editor's stand-in for the tests: a C11 program on libkez_plugin.so alone.
 *
 *   plugin_host <workspace path> <script> [temp path override]
 *
 * Opens the editor's end, runs the script (one command a line, fields separated by '|'), closes the end and prints
 * "allocations <n>": the host allocations still live, which must be 0. Every response and notification received is
 * printed as one line ("response ..." / "notification ..."), every log line of the library as "log <LEVEL> <text>"
 * on standard error. Commands:
 *   ping | ws_cl_list | ws_cl_create|comment|path... | ws_cl_delete|id | ws_cl_edit|id|comment |
 *   ws_cl_move_files|id|path... | ws_cl_commit|comment|id|keep_locks | file_state|path... (and file_lock,
 *   file_unlock, file_revert, file_resolve, file_history) | file_commit|comment|keep_locks|path... |
 *   file_get|cl:revision:asset... | lock_give|path|user|give | lock_ask|path | get_cl|cl | dismiss|id
 *                        queue a request (its id is printed as "request <id>")
 *   wait_response        pump until the response to the last request arrives
 *   wait_notification|T  pump until a notification of type T (a number) has arrived since the last wait for one
 *   wait_connected       pump until the end's writer is attached
 *   update|n             pump n times
 *   temp_path|path|cl|revision|asset   print the temporary file path of a file get
 *   info                 print the stored workspace info
 * A wait gives up after 120 s with "timeout" and exit status 2.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Kez_Plugin_C.h"

/* Raised by host_alloc and lowered by host_free, one for each block. It is signed, so more frees
   than allocations would print as a negative number. */
static int64_t live_allocations;
/* Holds one id only, overwritten by each response. wait_for compares it for equality with the id
   it waits for. */
static uint64_t last_response_id;
/* on_notification adds one and a successful wait takes one away, so a notification that came
   before its wait still satisfies it. After two of type 1, two waits for type 1 return at once and
   a third has to pump. */
static int notifications_seen[256]; /* by type, received and not yet waited for */

static void *host_alloc(int64_t size) {
    /* malloc(0) may return NULL, which would look like a failed allocation, so at least one byte
       is asked for. */
    void *memory = malloc(size > 0 ? (size_t)size : 1);
    /* A failed allocation is not counted, because no block exists that a later free could balance. */
    if (memory) ++live_allocations;
    return memory;
}
static void host_free(void *memory) {
    /* Freeing NULL is allowed and changes nothing. Returning before the decrement keeps the count
       equal to the number of live blocks. */
    if (!memory) return;
    --live_allocations;
    free(memory);
}
/* Resizing a live block leaves the count alone: it is one block before and one after, moved or
   not. The old size is not needed, since realloc tracks it itself. */
static void *host_realloc(void *memory, int64_t size, int64_t old_size) {
    (void)old_size;
    /* realloc with size 0 may free the block, which would leave live_allocations one too high, so
       the size is raised to 1. */
    return realloc(memory, size > 0 ? (size_t)size : 1);
}

/* The switch has no default, so compilers that check enum switches can point out a level added
   later. A value outside the enum comes out as "?". */
static const char *level_name(Kez_Plugin_Log_Level level) {
    switch (level) {
    case KEZ_PLUGIN_LOG_DEBUG: return "DEBUG";
    case KEZ_PLUGIN_LOG_INFO: return "INFO";
    case KEZ_PLUGIN_LOG_WARN: return "WARN";
    case KEZ_PLUGIN_LOG_ERROR: return "ERROR";
    }
    return "?";
}

static void host_log(Kez_Plugin_String message, Kez_Plugin_Log_Level level) {
    /* The precision limits the read to the message's count, so the text needs no terminating NUL.
       A null pointer is replaced by "", since passing null for %s is undefined. */
    fprintf(stderr, "log %s %.*s\n", level_name(level), (int)message.count, message.data ? message.data : "");
}

static void print_string(const char *name, Kez_Plugin_String s) {
    /* An empty string prints as name="" and its data pointer is not used, so the field stays on
       the line for a test to match. */
    printf(" %s=\"%.*s\"", name, (int)s.count, s.count > 0 ? s.data : "");
}

static void print_file(const Kez_Plugin_File *file) {
    printf(" {asset=%" PRIu32 " head=%" PRIu32 " status=%d lock=%d conflict=%d base=%" PRIu32 ":%" PRIu32
           " remote=%" PRIu32 ":%" PRIu32,
           file->asset_id, file->head_cl_id, (int)file->status, (int)file->lock, (int)file->conflict.state,
           file->conflict.base_cl_id, file->conflict.base_cl_revision, file->conflict.remote_cl_id,
           file->conflict.remote_cl_revision);
    print_string("owner", file->lock_owner);
    printf("}");
}

static void print_ws_cl(const Kez_Plugin_Ws_Cl *ws_cl) {
    printf(" {ws_cl=%" PRId64 " cl=%" PRIu32 " default=%d", ws_cl->ws_cl_id, ws_cl->cl_id, (int)ws_cl->is_default);
    print_string("comment", ws_cl->comment);
    /* Each path gets a field of its own, so two paths print as path="a" path="b" and an empty list
       prints nothing. */
    for (int64_t i = 0; i < ws_cl->relative_paths.count; ++i) print_string("path", ws_cl->relative_paths.data[i]);
    printf("}");
}

/* Prints the id, type and error first, then the payload that the type selects, all on one line.
   The error is printed for every type, including those without a payload case here. */
static void on_response(Kez_Plugin_Response *response) {
    printf("response %" PRIu64 " type=%d error=%d", response->request_id, (int)response->type, (int)response->error);
    switch (response->type) {
    case KEZ_PLUGIN_REQUEST_PING: printf(" pid=%" PRId64, response->ping.process_id); break;
    case KEZ_PLUGIN_REQUEST_WS_CL_LIST:
        for (int64_t i = 0; i < response->ws_cl_list.ws_cls.count; ++i) print_ws_cl(&response->ws_cl_list.ws_cls.data[i]);
        break;
    case KEZ_PLUGIN_REQUEST_WS_CL_CREATE: print_ws_cl(&response->ws_cl_create.ws_cl_create); break;
    case KEZ_PLUGIN_REQUEST_FILE_STATE:
    case KEZ_PLUGIN_REQUEST_FILE_LOCK:
    case KEZ_PLUGIN_REQUEST_FILE_UNLOCK:
    case KEZ_PLUGIN_REQUEST_FILE_REVERT:
        /* The four types above share the files payload, so one loop serves them; file history has
           a layout of its own. */
        for (int64_t i = 0; i < response->files.files.count; ++i) print_file(&response->files.files.data[i]);
        break;
    case KEZ_PLUGIN_REQUEST_FILE_HISTORY:
        /* Each history becomes one bracketed group in array order. One without revisions still
           prints " [ ]", so the position of a group tells which history it is. */
        for (int64_t i = 0; i < response->file_history.histories.count; ++i) {
            const Kez_Plugin_File_History *history = &response->file_history.histories.data[i];
            printf(" [");
            for (int64_t j = 0; j < history->count; ++j) {
                Kez_Plugin_File_Revision revision; /* may sit unaligned in the buffer */
                /* The offset is counted in bytes and the record copied into an aligned local,
                   because reading data[j] directly would be undefined at a misaligned address. The
                   copy is shallow: its strings still point at the memory the received record
                   pointed at. */
                memcpy(&revision, (const unsigned char *)history->data + j * (int64_t)sizeof revision,
                       sizeof revision);
                printf(" {cl=%" PRIu32 " rev=%" PRIu32 " size=%" PRId64 " status=%d", revision.cl_id,
                       revision.cl_revision, revision.size, (int)revision.status);
                print_string("user", revision.user);
                print_string("comment", revision.cl_comment);
                print_string("branch", revision.branch);
                printf("}");
            }
            printf(" ]");
        }
        break;
    case KEZ_PLUGIN_REQUEST_FILE_GET: printf(" success=%" PRId64, response->file_get.success.count); break;
    default: break;
    }
    printf("\n");
    /* stdout is fully buffered when it goes to a pipe, so without the flush a test reading it
       would not see the line yet. */
    fflush(stdout);
    /* Set after the line is printed and flushed, so when wait_response succeeds the response is
       already in the output. */
    last_response_id = response->request_id;
}

static void on_notification(Kez_Plugin_Notification *notification) {
    printf("notification type=%d id=%" PRIu64, (int)notification->type, notification->id);
    switch (notification->type) {
    /* The braces are needed because C11 does not allow a declaration directly after a case label. */
    case KEZ_PLUGIN_NOTIFICATION_WORKSPACE_INFO: {
        const Kez_Plugin_Workspace_Info *info = &notification->workspace_info;
        printf(" project=%" PRIu32 " branch=%" PRIu32 " head=%" PRIu32 " current=%" PRIu32 " committed=%" PRId64,
               info->project_id, info->branch_id, info->head_cl_id, info->current_cl_id, info->committed_cl_ids.count);
        print_string("branch_str", info->branch_str);
        break;
    }
    case KEZ_PLUGIN_NOTIFICATION_FILES_CHANGED:
        /* One notification can carry several files; each prints its path followed by its state,
           all on the same line. */
        for (int64_t i = 0; i < notification->files_changed.files_changed.count; ++i) {
            const Kez_Plugin_File_Changed *changed = &notification->files_changed.files_changed.data[i];
            print_string("path", changed->relative_path);
            print_file(&changed->file);
        }
        break;
    case KEZ_PLUGIN_NOTIFICATION_LOCK_REQUEST:
        print_string("path", notification->lock_request.relative_path);
        print_string("requester", notification->lock_request.requester);
        break;
    case KEZ_PLUGIN_NOTIFICATION_LOCK_RESPONSE:
        print_string("path", notification->lock_response.relative_path);
        print_string("responder", notification->lock_response.responder);
        printf(" accepted=%d", (int)notification->lock_response.accepted);
        break;
    case KEZ_PLUGIN_NOTIFICATION_DISMISS:
        printf(" notification_id=%" PRIu64, notification->dismiss.notification_id);
        break;
    default: break;
    }
    printf("\n");
    fflush(stdout);
    ++notifications_seen[notification->type];
}

/* Wraps the text without copying it. The result points at s, so it is valid only as long as s is;
   for script fields that is until main reads the next line. */
static Kez_Plugin_String str(const char *s) {
    Kez_Plugin_String result = {(int64_t)strlen(s), s};
    return result;
}

/* The fields of a script line, split in place at '|'. */
enum { MAX_FIELDS = 64 };
/* The fields point into line itself, so they last until the buffer is refilled. "ws_cl_edit|7|new
   text" gives three fields, and "file_state|" gives two, the second empty. There is always at
   least one field, so callers may read fields[0] unchecked. */
static int split_fields(char *line, char **fields) {
    int count = 0;
    char *at = line;
    for (;;) {
        /* The bar after the 64th field has already been overwritten by now, so on a longer line
           the rest is dropped and not joined to that field. */
        if (count == MAX_FIELDS) break;
        fields[count++] = at;
        char *bar = strchr(at, '|');
        if (!bar) break;
        *bar = '\0';
        at = bar + 1;
    }
    return count;
}

/* fields must point at the first path, not at the start of the line: callers step over the command
   and its own arguments, as with f + 2 and n - 2. */
static Kez_Plugin_Array_String paths_of(Kez_Plugin *plugin, char **fields, int count) {
    Kez_Plugin_Array_String paths = kez_plugin_c_array_string_talloc(plugin, count);
    for (int i = 0; i < count; ++i) kez_plugin_c_array_string_set(&paths, i, kez_plugin_c_string_talloc(plugin, fields[i]));
    return paths;
}

/* The monotonic clock is not set back or forward with the wall clock, so a time change cannot cut
   a wait short or stretch it. Only differences between two readings mean anything. */
static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Updates first, then sleeps for a millisecond (1000000 ns), so waiting does not keep a core busy.
   "update|50" therefore takes about 50 ms plus the updates themselves. */
static void pump_once(Kez_Plugin *plugin) {
    kez_plugin_c_update(plugin);
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL); /* an editor's frame */
}

enum { WAIT_RESPONSE, WAIT_NOTIFICATION, WAIT_CONNECTED };
/* Tests the condition before each pump, so something that has already arrived returns 1 without
   pumping. request_id matters only to WAIT_RESPONSE and notification_type only to
   WAIT_NOTIFICATION; callers pass 0 for the one not used. */
static int wait_for(Kez_Plugin *plugin, int what, uint64_t request_id, int notification_type) {
    const double deadline = now_seconds() + 120;
    while (now_seconds() < deadline) {
        if (what == WAIT_RESPONSE && last_response_id == request_id) return 1;
        /* The mask keeps any number from the script inside the 256 counters: 256 reads counter 0. */
        if (what == WAIT_NOTIFICATION && notifications_seen[notification_type & 0xFF] > 0) {
            --notifications_seen[notification_type & 0xFF];
            return 1;
        }
        if (what == WAIT_CONNECTED && kez_plugin_c_is_connected(plugin)) return 1;
        pump_once(plugin);
    }
    printf("timeout\n");
    return 0;
}

/* Returns the id of the queued request, or 0 when no command matches. The checks on n count the
   command itself, and a command with too few fields falls through to that 0. */
static uint64_t run_request(Kez_Plugin *plugin, char **f, int n) {
    const char *c = f[0];
    if (!strcmp(c, "ping")) return kez_plugin_c_request_ping(plugin);
    if (!strcmp(c, "ws_cl_list")) return kez_plugin_c_request_ws_cl_list(plugin);
    /* "ws_cl_create|fix|a|b" has n = 4: f[1] is the comment and the two fields from f + 2 are the
       paths. With n = 2 the path list is empty. */
    if (!strcmp(c, "ws_cl_create") && n >= 2)
        return kez_plugin_c_request_ws_cl_create(plugin, kez_plugin_c_string_talloc(plugin, f[1]),
                                                 paths_of(plugin, f + 2, n - 2));
    if (!strcmp(c, "ws_cl_delete") && n >= 2) return kez_plugin_c_request_ws_cl_delete(plugin, strtoll(f[1], NULL, 10));
    if (!strcmp(c, "ws_cl_edit") && n >= 3)
        return kez_plugin_c_request_ws_cl_edit(plugin, strtoll(f[1], NULL, 10), kez_plugin_c_string_talloc(plugin, f[2]));
    if (!strcmp(c, "ws_cl_move_files") && n >= 2)
        return kez_plugin_c_request_ws_cl_move_files(plugin, strtoll(f[1], NULL, 10), paths_of(plugin, f + 2, n - 2));
    if (!strcmp(c, "ws_cl_commit") && n >= 4)
        return kez_plugin_c_request_ws_cl_commit(plugin, kez_plugin_c_string_talloc(plugin, f[1]),
                                                 strtoll(f[2], NULL, 10), atoi(f[3]) != 0);
    /* In the script keep_locks stands before the paths, since the paths take all remaining fields;
       the call wants them the other way round. */
    if (!strcmp(c, "file_commit") && n >= 3)
        return kez_plugin_c_request_file_commit(plugin, kez_plugin_c_string_talloc(plugin, f[1]),
                                                paths_of(plugin, f + 3, n - 3), atoi(f[2]) != 0);
    /* The six file commands that follow take every field after the name as a path, so the list is
       built once for them. */
    Kez_Plugin_Array_String paths = paths_of(plugin, f + 1, n - 1);
    if (!strcmp(c, "file_state")) return kez_plugin_c_request_file_state(plugin, paths);
    if (!strcmp(c, "file_lock")) return kez_plugin_c_request_file_lock(plugin, paths);
    if (!strcmp(c, "file_unlock")) return kez_plugin_c_request_file_unlock(plugin, paths);
    if (!strcmp(c, "file_revert")) return kez_plugin_c_request_file_revert(plugin, paths);
    if (!strcmp(c, "file_resolve")) return kez_plugin_c_request_file_resolve(plugin, paths);
    if (!strcmp(c, "file_history")) return kez_plugin_c_request_file_history(plugin, paths);
    if (!strcmp(c, "file_get")) {
        /* Large enough without a check: split_fields yields at most 64 fields and the first is the
           command, which leaves 63 entries. */
        Kez_PLugin_File_Get files[MAX_FIELDS];
        int count = 0;
        for (int i = 1; i < n; ++i) {
            unsigned cl = 0, revision = 0, asset = 0;
            /* "12:3:7" means changelist 12, revision 3, asset 7. A field that does not give three
               numbers is skipped, and count advances only for accepted ones, so the array has no
               gaps. */
            if (sscanf(f[i], "%u:%u:%u", &cl, &revision, &asset) != 3) continue;
            files[count].cl_id = cl;
            files[count].cl_revision = revision;
            files[count].asset_id = asset;
            ++count;
        }
        Kez_Plugin_Array_File_Get array = {count, files};
        return kez_plugin_c_request_file_get(plugin, array);
    }
    if (!strcmp(c, "lock_give") && n >= 4)
        return kez_plugin_c_request_lock_give(plugin, str(f[1]), str(f[2]), atoi(f[3]) != 0);
    if (!strcmp(c, "lock_ask") && n >= 2) return kez_plugin_c_request_lock_ownership(plugin, str(f[1]));
    if (!strcmp(c, "get_cl") && n >= 2) return kez_plugin_c_request_get_cl(plugin, (uint32_t)strtoul(f[1], NULL, 10));
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: plugin_host <workspace path> <script> [temp path override]\n");
        return 1;
    }
    FILE *script = fopen(argv[2], "r");
    if (!script) {
        fprintf(stderr, "cannot open %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    /* Without a fourth argument the temp path override is passed as NULL. The allocator, log and
       event functions are all handed over here, so the library's host allocations are counted from
       its start. */
    Kez_Plugin *plugin = kez_plugin_c_init(argv[1], argc > 3 ? argv[3] : NULL, host_alloc, host_free, host_realloc,
                                           host_log, on_response, on_notification);
    if (!plugin) {
        printf("init failed\n");
        return 1;
    }
    /* Both the exit status and the loop's condition: a timeout sets 2 and skips the rest of the
       script, but the end is still closed and the allocations printed. */
    int status = 0;
    /* Only the newest id is kept, so after two requests in a row wait_response waits for the
       second. */
    uint64_t last_request = 0;
    char line[65536];
    while (status == 0 && fgets(line, sizeof line, script)) {
        /* strcspn gives the index of the first CR or LF, or the length when there is none, so both
           line endings and a last line without one work. */
        line[strcspn(line, "\r\n")] = '\0';
        if (!line[0] || line[0] == '#') continue;
        char *f[MAX_FIELDS];
        const int n = split_fields(line, f);
        if (!strcmp(f[0], "wait_response")) {
            if (!wait_for(plugin, WAIT_RESPONSE, last_request, 0)) status = 2;
        } else if (!strcmp(f[0], "wait_notification") && n >= 2) {
            if (!wait_for(plugin, WAIT_NOTIFICATION, 0, atoi(f[1]))) status = 2;
        } else if (!strcmp(f[0], "wait_connected")) {
            if (!wait_for(plugin, WAIT_CONNECTED, 0, 0)) status = 2;
        } else if (!strcmp(f[0], "update") && n >= 2) {
            for (int i = atoi(f[1]); i > 0; --i) pump_once(plugin);
        } else if (!strcmp(f[0], "temp_path") && n >= 5) {
            Kez_Plugin_String path = kez_plugin_c_get_temp_file_absolute_path_talloc(
                plugin, str(f[1]), (uint32_t)strtoul(f[2], NULL, 10), (uint32_t)strtoul(f[3], NULL, 10),
                (uint32_t)strtoul(f[4], NULL, 10));
            printf("temp_path %.*s\n", (int)path.count, path.count > 0 ? path.data : "");
        } else if (!strcmp(f[0], "info")) {
            Kez_Plugin_Workspace_Info info = kez_plugin_c_workspace_info(plugin);
            printf("info project=%" PRIu32 " branch=%" PRIu32 "\n", info.project_id, info.branch_id);
        } else if (!strcmp(f[0], "dismiss") && n >= 2) {
            /* Unlike the requests below, this prints no id and leaves last_request alone, so a
               later wait_response still refers to the request before it. */
            kez_plugin_c_notification_dismiss(plugin, strtoull(f[1], NULL, 10));
        } else {
            /* Commands not matched above end up here, including ones with too few fields, such as
               a bare "update", which prints "request 0". */
            last_request = run_request(plugin, f, n);
            printf("request %" PRIu64 "\n", last_request);
        }
        fflush(stdout);
    }
    fclose(script);
    /* Must come before the count is printed, or blocks the library releases while closing would be
       reported as live. */
    kez_plugin_c_deinit(plugin);
    printf("allocations %" PRId64 "\n", live_allocations);
    /* Live allocations do not change the exit status; a test has to read the printed line to
       notice them. */
    return status;
}
