// Plug-in message records: payload sizes, reading in place, round trips of every kind, and malformed payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Plugin_Records.h"
#include "log_capture.h"

namespace {

using Request_Type = Kez_Plugin_Request_Type;
using Notification_Type = Kez_Plugin_Notification_Type;

// Strings and arrays the records point to, kept alive for a test.
struct Pool {
    // Growing the outer vector moves the inner ones, and a moved vector keeps its storage. Arrays
    // handed out earlier therefore stay valid until the pool is cleared or destroyed.
    std::vector<std::vector<Kez_Plugin_String>> string_arrays;
    // The result points into the pool and owns nothing, so the pool has to outlive any record that
    // uses it.
    Kez_Plugin_Array_String strings(std::vector<std::string_view> texts) {
        auto &array = string_arrays.emplace_back();
        for (std::string_view t : texts) array.push_back(kez_plugin_string(t));
        return {static_cast<int64_t>(array.size()), array.data()};
    }
};

// Copies the payload out, so that it stays available after the owned data is released and can be
// changed byte by byte.
std::vector<uint8_t> bytes_of(const Kez_Plugin_Owned_Data &data) {
    return std::vector<uint8_t>(data.data.bytes, data.data.bytes + data.data.count);
}

// A scratch arena for readers.
struct Scratch {
    // Blocks are made of 64-bit words so that each starts on an 8-byte boundary, as records with
    // pointers and 64-bit counts need. Adding a block moves only the owning pointers, not the
    // memory already handed out.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    // The returned reader interface keeps a pointer to this object. The Scratch must stay in place
    // while a record is read, and must live as long as the record is used.
    Kez_Plugin_Scratch get() {
        return {[](void *self, int64_t bytes) -> void * {
                    auto &blocks = static_cast<Scratch *>(self)->blocks;
                    // Rounds up to whole words: 9 bytes give (9 + 7) / 8 = 2 words, or 16 bytes. A
                    // request for 0 bytes gives no words but still a non-null pointer.
                    blocks.push_back(std::make_unique<uint64_t[]>(static_cast<size_t>(bytes + 7) / 8));
                    return blocks.back().get();
                },
                this};
    }
};

// The end is exclusive, so a pointer just past the last byte counts as outside.
bool points_into(const void *p, const Kez_Plugin_Owned_Data &data) {
    auto *b = static_cast<const uint8_t *>(p);
    return b >= data.data.bytes && b < data.data.bytes + data.data.count;
}

// Pins the wire layout: a fixed image for each of the three record types, followed by the contents
// of its strings and arrays. Both ends of a channel must agree on these sizes, so a changed number
// here means a changed format.
TEST(PluginRecords, PayloadSizesFollowTheLayout) {
    Pool pool;
    Kez_Plugin_Request ping = kez_plugin_zeroed<Kez_Plugin_Request>();
    ping.type = Request_Type::PING;
    Kez_Plugin_Response ping_answer = kez_plugin_zeroed<Kez_Plugin_Response>();
    ping_answer.type = Request_Type::PING;
    Kez_Plugin_Notification dismiss = kez_plugin_zeroed<Kez_Plugin_Notification>();
    dismiss.type = Notification_Type::DISMISS;

    Kez_Plugin_Request create = kez_plugin_zeroed<Kez_Plugin_Request>();
    create.type = Request_Type::WS_CL_CREATE;
    create.ws_cl_create.comment = kez_plugin_string("abc");
    create.ws_cl_create.relative_paths = pool.strings({"a/b", "c"});

    Kez_PLugin_File_Get gets[2] = {{1, 1, 5}, {2, 1, 6}};
    Kez_Plugin_Request file_get = kez_plugin_zeroed<Kez_Plugin_Request>();
    file_get.type = Request_Type::FILE_GET;
    file_get.file_get.files = {2, gets};

    Kez_Plugin_Response list = kez_plugin_zeroed<Kez_Plugin_Response>();
    list.type = Request_Type::WS_CL_LIST;
    Kez_Plugin_Ws_Cl ws_cl = kez_plugin_zeroed<Kez_Plugin_Ws_Cl>();
    ws_cl.comment = kez_plugin_string("x");
    // Starts as a copy of the empty list, so the difference between the two sizes is exactly what
    // one changelist adds.
    Kez_Plugin_Response list_one = list;
    list_one.ws_cl_list.ws_cls = {1, &ws_cl};

    Kez_Plugin_File_Revision revision = kez_plugin_zeroed<Kez_Plugin_File_Revision>();
    revision.user = kez_plugin_string("bob");
    // The second history is empty with a null pointer, which must be accepted and must cost no
    // more than its count.
    Kez_Plugin_File_History histories[2] = {{1, &revision}, {0, nullptr}};
    Kez_Plugin_Response history = kez_plugin_zeroed<Kez_Plugin_Response>();
    history.type = Request_Type::FILE_HISTORY;
    history.file_history.histories = {2, histories};

    Kez_Plugin_Notification changed = kez_plugin_zeroed<Kez_Plugin_Notification>();
    changed.type = Notification_Type::FILES_CHANGED;

    // A request without contents is just its 56-byte image. A response takes 72 bytes and a
    // notification 64, whatever their kind, as the empty list and the empty FILES_CHANGED below
    // confirm.
    EXPECT_EQ(56, kez_plugin_serialize(ping, kez_plugin_heap_allocator()).data.count);
    EXPECT_EQ(72, kez_plugin_serialize(ping_answer, kez_plugin_heap_allocator()).data.count);
    EXPECT_EQ(64, kez_plugin_serialize(dismiss, kez_plugin_heap_allocator()).data.count);
    // 56 for the image, 3 for the comment "abc", then an 8-byte length with the text for each
    // path: 8 + 3 for "a/b" and 8 + 1 for "c". No padding is added between them.
    EXPECT_EQ(79, kez_plugin_serialize(create, kez_plugin_heap_allocator()).data.count);
    // 56 for the image and 12 for each of the two entries. The temp path override is empty and
    // adds nothing.
    EXPECT_EQ(80, kez_plugin_serialize(file_get, kez_plugin_heap_allocator()).data.count);
    EXPECT_EQ(72, kez_plugin_serialize(list, kez_plugin_heap_allocator()).data.count);
    // 72 for the image, 56 for the changelist's own image and 1 for its comment "x".
    EXPECT_EQ(129, kez_plugin_serialize(list_one, kez_plugin_heap_allocator()).data.count);
    // 72 for the image, then 8 for the first count, 88 for its revision and 3 for "bob", and
    // finally 8 for the count of the empty history: 179 in all.
    EXPECT_EQ(179, kez_plugin_serialize(history, kez_plugin_heap_allocator()).data.count);
    EXPECT_EQ(64, kez_plugin_serialize(changed, kez_plugin_heap_allocator()).data.count);

    // The record is not changed, and a negative count is refused rather than written.
    EXPECT_EQ(3, create.ws_cl_create.comment.count);
    create.ws_cl_create.comment.count = -1;
    EXPECT_FALSE(kez_plugin_serialize(create, kez_plugin_heap_allocator()).ok());
}

TEST(PluginRecords, ReadingPointsIntoTheBufferInArrayOrder) {
    Pool pool;
    Kez_Plugin_Ws_Cl ws_cls[2] = {kez_plugin_zeroed<Kez_Plugin_Ws_Cl>(), kez_plugin_zeroed<Kez_Plugin_Ws_Cl>()};
    ws_cls[0].ws_cl_id = 7;
    ws_cls[0].comment = kez_plugin_string("first");
    // The empty path in the middle checks that a zero length still takes a place in the array and
    // does not shift the path after it.
    ws_cls[0].relative_paths = pool.strings({"a.txt", "", "b/c.png"});
    ws_cls[0].is_default = true;
    ws_cls[1].ws_cl_id = 9;
    ws_cls[1].cl_id = 4;
    ws_cls[1].relative_paths = pool.strings({"d"});
    Kez_Plugin_Response response = kez_plugin_zeroed<Kez_Plugin_Response>();
    response.request_id = 12;
    response.type = Request_Type::WS_CL_LIST;
    response.ws_cl_list.ws_cls = {2, ws_cls};

    Kez_Plugin_Owned_Data data = kez_plugin_serialize(response, kez_plugin_heap_allocator());
    ASSERT_TRUE(data.ok());
    Scratch scratch;
    // A path travels as a length and its text, which is not the form of a string record with its
    // pointer. The reader needs scratch memory to build those arrays, while the texts themselves
    // stay in the payload.
    Kez_Plugin_Response *read = kez_plugin_read_response(data.data, scratch.get());
    ASSERT_NE(nullptr, read);
    ASSERT_EQ(2, read->ws_cl_list.ws_cls.count);
    const Kez_Plugin_Ws_Cl &first = read->ws_cl_list.ws_cls.data[0];
    const Kez_Plugin_Ws_Cl &second = read->ws_cl_list.ws_cls.data[1];
    EXPECT_EQ("first", kez_plugin_view(first.comment));
    EXPECT_TRUE(first.is_default);
    ASSERT_EQ(3, first.relative_paths.count);
    EXPECT_EQ("a.txt", kez_plugin_view(first.relative_paths.data[0]));
    EXPECT_EQ("", kez_plugin_view(first.relative_paths.data[1]));
    EXPECT_EQ("b/c.png", kez_plugin_view(first.relative_paths.data[2]));
    EXPECT_EQ("d", kez_plugin_view(second.relative_paths.data[0]));
    EXPECT_EQ(4u, second.cl_id);
    // Every string lies in the buffer, each after the one before it.
    const char *previous = nullptr;
    // Listed in the order they are written: a changelist's comment, then its paths, then the next
    // changelist. The empty path is left out, because it has no bytes whose place could be
    // checked.
    const Kez_Plugin_String *const in_order[] = {&first.comment, &first.relative_paths.data[0],
                                                 &first.relative_paths.data[2], &second.relative_paths.data[0]};
    for (const Kez_Plugin_String *s : in_order) {
        EXPECT_TRUE(points_into(s->data, data));
        // On plain char pointers EXPECT_LT compares addresses, not text, which is what is wanted
        // here. The first comparison is against null and holds for any string in the buffer.
        EXPECT_LT(previous, s->data);
        previous = s->data;
    }
    // The changelist images are used where they lie in the payload, and are not copied to scratch
    // memory.
    EXPECT_TRUE(points_into(read->ws_cl_list.ws_cls.data, data));
}

// Serialises, reads back and compares the printed forms, which show every field of the kind.
template <class Record>
void expect_round_trip(const Record &record) {
    // The payload and the scratch memory both have to live until the last comparison, since the
    // record that is read points into them.
    Kez_Plugin_Owned_Data data = kez_plugin_serialize(record, kez_plugin_heap_allocator());
    ASSERT_TRUE(data.ok());
    Scratch scratch;
    const Record *read = nullptr;
    // The record type picks the matching reader and printer at compile time. Notifications are
    // read without scratch memory. A failed ASSERT leaves only this helper, so the caller's loop
    // goes on to the next record.
    if constexpr (std::is_same_v<Record, Kez_Plugin_Request>) {
        read = kez_plugin_read_request(data.data, scratch.get());
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(kez_plugin_request_tprint(record), kez_plugin_request_tprint(*read));
    } else if constexpr (std::is_same_v<Record, Kez_Plugin_Response>) {
        read = kez_plugin_read_response(data.data, scratch.get());
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(kez_plugin_response_tprint(record), kez_plugin_response_tprint(*read));
    } else {
        read = kez_plugin_read_notification(data.data);
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(kez_plugin_notification_tprint(record), kez_plugin_notification_tprint(*read));
    }
    // Scalars outside the printed forms: the image's bytes apart from its pointers stay as written.
    EXPECT_EQ(0, std::memcmp(&record, read, 16));
}

TEST(PluginRecords, EveryKindRoundTrips) {
    Pool pool;
    Kez_PLugin_File_Get gets[3] = {{1, 2, 3}, {4, 5, 0}, {7, 8, 9}};
    // The empty path and the one with a line break are there because lengths, not terminators or
    // separators, must decide where a text ends.
    const Kez_Plugin_Array_String paths = pool.strings({"Content/hero.png", "", "a\nb"});
    const Kez_Plugin_String comment = kez_plugin_string("fix \x1b the hero");

    std::vector<Kez_Plugin_Request> requests;
    // The returned reference points into the vector and is dead once the next request is added.
    // Each use below is finished before the lambda is called again. Ids count up from 100, since
    // the size is read before the record goes in.
    auto request = [&](Request_Type type) -> Kez_Plugin_Request & {
        Kez_Plugin_Request r = kez_plugin_zeroed<Kez_Plugin_Request>();
        r.id = requests.size() + 100;
        r.type = type;
        return requests.emplace_back(r);
    };
    request(Request_Type::PING);
    request(Request_Type::WS_CL_LIST);
    {
        auto &r = request(Request_Type::WS_CL_CREATE);
        r.ws_cl_create.comment = comment;
        r.ws_cl_create.relative_paths = paths;
    }
    // A negative id checks that the field keeps its sign on the way through.
    request(Request_Type::WS_CL_DELETE).ws_cl_delete.ws_cl_id = -3;
    {
        auto &r = request(Request_Type::WS_CL_EDIT);
        r.ws_cl_edit.ws_cl_id = 5;
        r.ws_cl_edit.comment = comment;
    }
    {
        auto &r = request(Request_Type::WS_CL_MOVE_FILES);
        r.ws_cl_move_files.ws_cl_id = 6;
        r.ws_cl_move_files.relative_paths = paths;
    }
    {
        auto &r = request(Request_Type::WS_CL_COMMIT);
        r.ws_cl_commit.comment = comment;
        r.ws_cl_commit.ws_cl_id = 8;
        r.ws_cl_commit.keep_locks = true;
    }
    // These six kinds carry only paths and share the files member, so one loop covers them.
    for (Request_Type type : {Request_Type::FILE_STATE, Request_Type::FILE_LOCK, Request_Type::FILE_UNLOCK,
                              Request_Type::FILE_REVERT, Request_Type::FILE_RESOLVE, Request_Type::FILE_HISTORY})
        request(type).files.relative_paths = paths;
    {
        auto &r = request(Request_Type::FILE_COMMIT);
        r.file_commit.comment = comment;
        r.file_commit.relative_paths = paths;
        r.file_commit.keep_locks = true;
    }
    {
        auto &r = request(Request_Type::FILE_GET);
        r.file_get.files = {3, gets};
        r.file_get.temp_path_override = kez_plugin_string("/tmp/x/");
    }
    {
        auto &r = request(Request_Type::LOCK_GIVE);
        r.lock_give.relative_path = kez_plugin_string("a.png");
        r.lock_give.user = kez_plugin_string("bob@x");
        r.lock_give.give = true;
    }
    request(Request_Type::LOCK_ASK).lock_ask.relative_path = kez_plugin_string("a.png");
    request(Request_Type::CL_GET).cl_get.cl_id = 77;
    // Guards against an entry being dropped from the list above. A new request kind has to be
    // added there by hand, and this count raised with it.
    ASSERT_EQ(18u, requests.size());
    for (const Kez_Plugin_Request &r : requests) {
        SCOPED_TRACE(kez_plugin_request_tprint(r));
        expect_round_trip(r);
    }

    // The first file sets its fields to telling values and the second keeps nearly all of them
    // zero, so a mix of full and empty entries in one array is covered.
    Kez_Plugin_File files[2] = {kez_plugin_zeroed<Kez_Plugin_File>(), kez_plugin_zeroed<Kez_Plugin_File>()};
    files[0].asset_id = 3;
    files[0].lock_owner = kez_plugin_string("alice");
    files[0].status = Kez_Plugin_File_Status::MOD;
    files[0].lock = KEZ_PLUGIN_FILE_LOCK_OWNER | KEZ_PLUGIN_FILE_LOCK_LOCAL;
    // The four shelf numbers all differ, so two of them exchanged on the way would show up in the
    // printed form.
    files[0].conflict = {static_cast<Kez_Plugin_File_Conflict_State>(1), {}, 1, 2, 3, 4};
    files[1].status = Kez_Plugin_File_Status::IGNORED;
    Kez_Plugin_File_Revision revisions[2] = {kez_plugin_zeroed<Kez_Plugin_File_Revision>(),
                                             kez_plugin_zeroed<Kez_Plugin_File_Revision>()};
    revisions[0].cl_id = 2;
    revisions[0].user = kez_plugin_string("al");
    revisions[0].branch = kez_plugin_string("alpha:dev");
    revisions[1].cl_id = 3;
    revisions[1].cl_comment = kez_plugin_string("odd length");
    revisions[1].status = Kez_Plugin_File_Status::DEL;
    // An empty history sits between two full ones, so reading must go on correctly after a count
    // of zero. The last one points at the second revision again; sharing data is fine, as each use
    // is written out separately.
    Kez_Plugin_File_History histories[3] = {{2, revisions}, {0, nullptr}, {1, revisions + 1}};
    bool success[3] = {true, false, true};
    Kez_Plugin_Ws_Cl ws_cl = kez_plugin_zeroed<Kez_Plugin_Ws_Cl>();
    ws_cl.ws_cl_id = 4;
    ws_cl.comment = comment;
    ws_cl.relative_paths = paths;

    std::vector<Kez_Plugin_Response> responses;
    // The error flag follows the number of responses so far, false for the first and true for the
    // second, so both values are sent. As with requests, the returned reference must not be kept
    // past the next call.
    auto response = [&](Request_Type type) -> Kez_Plugin_Response & {
        Kez_Plugin_Response r = kez_plugin_zeroed<Kez_Plugin_Response>();
        r.request_id = responses.size() + 1;
        r.type = type;
        r.error = responses.size() % 2;
        return responses.emplace_back(r);
    };
    response(Request_Type::PING).ping.process_id = 4242;
    response(Request_Type::WS_CL_LIST).ws_cl_list.ws_cls = {1, &ws_cl};
    response(Request_Type::WS_CL_CREATE).ws_cl_create.ws_cl_create = ws_cl;
    for (Request_Type type : {Request_Type::FILE_STATE, Request_Type::FILE_LOCK, Request_Type::FILE_UNLOCK,
                              Request_Type::FILE_REVERT})
        response(type).files.files = {2, files};
    response(Request_Type::FILE_HISTORY).file_history.histories = {3, histories};
    response(Request_Type::FILE_GET).file_get.success = {3, success};
    // These nine kinds have no contents of their own: their whole answer is the kind and the error
    // flag.
    for (Request_Type type : {Request_Type::WS_CL_DELETE, Request_Type::WS_CL_EDIT, Request_Type::WS_CL_MOVE_FILES,
                              Request_Type::WS_CL_COMMIT, Request_Type::FILE_RESOLVE, Request_Type::FILE_COMMIT,
                              Request_Type::LOCK_GIVE, Request_Type::LOCK_ASK, Request_Type::CL_GET})
        response(type);
    for (const Kez_Plugin_Response &r : responses) {
        SCOPED_TRACE(kez_plugin_response_tprint(r));
        expect_round_trip(r);
    }

    uint32_t ids[3] = {5, 6, 9};
    // The second changed file has an empty path, so that a string without bytes lies between two
    // file records.
    Kez_Plugin_File_Changed changed[2] = {{kez_plugin_string("a.png"), files[0]}, {kez_plugin_string(""), files[1]}};
    std::vector<Kez_Plugin_Notification> notifications(5, kez_plugin_zeroed<Kez_Plugin_Notification>());
    notifications[0].type = Notification_Type::WORKSPACE_INFO;
    // In order: project, branch, head and current changelist, the committed changelists and the
    // branch's name. Head 9 and current 8 differ, so a mix-up between them would be seen.
    notifications[0].workspace_info = {1, 2, 9, 8, {3, ids}, kez_plugin_string("alpha:dev")};
    notifications[1].type = Notification_Type::FILES_CHANGED;
    notifications[1].files_changed.files_changed = {2, changed};
    notifications[2].type = Notification_Type::LOCK_REQUEST;
    notifications[2].id = 3;
    notifications[2].lock_request.relative_path = kez_plugin_string("a.png");
    notifications[2].lock_request.requester = kez_plugin_string("bob");
    notifications[3].type = Notification_Type::LOCK_RESPONSE;
    // The responder stays empty here, while the request above fills both of its strings.
    notifications[3].lock_response.relative_path = kez_plugin_string("a.png");
    notifications[3].lock_response.accepted = true;
    notifications[4].type = Notification_Type::DISMISS;
    notifications[4].dismiss.notification_id = 12;
    for (const Kez_Plugin_Notification &n : notifications) {
        SCOPED_TRACE(kez_plugin_notification_tprint(n));
        expect_round_trip(n);
    }
}

TEST(PluginRecords, ReceivedRequestOwnsItsBufferAndArrays) {
    Pool pool;
    Kez_Plugin_Request request = kez_plugin_zeroed<Kez_Plugin_Request>();
    request.id = 3;
    request.type = Request_Type::FILE_STATE;
    request.files.relative_paths = pool.strings({"one", "two"});
    // The payload is a temporary handed over to the reader, so from here on the shared pointer is
    // all that keeps the buffer and the arrays alive.
    std::shared_ptr<Kez_Plugin_Request> read =
        kez_plugin_deserialize_request(kez_plugin_serialize(request, kez_plugin_heap_allocator()));
    ASSERT_NE(nullptr, read);
    // Frees the arrays the original request pointed to. If the request that was read still used
    // them, the checks below would look at freed memory.
    pool.string_arrays.clear();
    ASSERT_EQ(2, read->files.relative_paths.count);
    EXPECT_EQ("two", kez_plugin_view(read->files.relative_paths.data[1]));
}

// Corrupts a good payload and expects the reader to refuse it with the one ERROR line.
struct Malformed_Case {
    // The name labels the failing case in the test's output. The type chooses both the good
    // payload to start from and the reader it is given to, and corrupt then damages a copy of that
    // payload.
    const char *name;
    Kez_Plugin_Data_Type type;
    std::function<void(std::vector<uint8_t> &)> corrupt;
};

// Copies with memcpy because an offset such as 59 is not aligned for a 64-bit value. There is no
// range check: at + 8 must not exceed the size of the vector.
void put_i64(std::vector<uint8_t> &bytes, size_t at, int64_t value) { std::memcpy(bytes.data() + at, &value, 8); }

TEST(PluginRecords, MalformedPayloadsAreDropped) {
    Pool pool;
    Kez_Plugin_Request request = kez_plugin_zeroed<Kez_Plugin_Request>();
    request.type = Request_Type::WS_CL_CREATE;
    request.ws_cl_create.comment = kez_plugin_string("abc");
    request.ws_cl_create.relative_paths = pool.strings({"a/b", "c"});
    // The cases below use fixed offsets into these 79 bytes: the kind at 8, the comment's count at
    // 16, the path count at 32, and the first path's length at 59, right after the 56-byte image
    // and the 3 bytes of "abc".
    const std::vector<uint8_t> good_request = bytes_of(kez_plugin_serialize(request, kez_plugin_heap_allocator()));

    Kez_Plugin_File_Revision revision = kez_plugin_zeroed<Kez_Plugin_File_Revision>();
    revision.user = kez_plugin_string("bob");
    Kez_Plugin_File_History history = {1, &revision};
    Kez_Plugin_Response response = kez_plugin_zeroed<Kez_Plugin_Response>();
    response.type = Request_Type::FILE_HISTORY;
    response.file_history.histories = {1, &history};
    // Here the error flag is at 9, the history count at 16 and the revision count at 72, directly
    // after the image. The revision starts at 80 and its user's count lies 32 bytes into it, at
    // 112.
    const std::vector<uint8_t> good_response = bytes_of(kez_plugin_serialize(response, kez_plugin_heap_allocator()));

    Kez_Plugin_Notification notification = kez_plugin_zeroed<Kez_Plugin_Notification>();
    notification.type = Notification_Type::LOCK_REQUEST;
    notification.lock_request.relative_path = kez_plugin_string("path");
    // The kind is at 0 and the requester's count at 32. After the 64-byte image come the 4 bytes
    // of "path", 68 in all.
    const std::vector<uint8_t> good_notification =
        bytes_of(kez_plugin_serialize(notification, kez_plugin_heap_allocator()));

    using D = Kez_Plugin_Data_Type;
    // Most cases change one count, so that it disagrees with the bytes that follow. The huge ones
    // would overflow when multiplied by an element's size, so they have to be refused before that
    // product is used. A user of 4 bytes is one more than "bob" leaves in the payload. An added
    // zero byte must fail as well: the contents have to use up the payload exactly.
    const Malformed_Case cases[] = {
        {"request shorter than its image", D::REQUEST, [](auto &b) { b.resize(40); }},
        {"unknown request kind", D::REQUEST, [](auto &b) { b[8] = 99; }},
        {"comment longer than the payload", D::REQUEST, [](auto &b) { put_i64(b, 16, 1000); }},
        {"negative comment", D::REQUEST, [](auto &b) { put_i64(b, 16, -1); }},
        {"path count beyond the bytes", D::REQUEST, [](auto &b) { put_i64(b, 32, INT64_MAX / 2); }},
        {"negative path length", D::REQUEST, [](auto &b) { put_i64(b, 59, -5); }},
        {"path length past the end", D::REQUEST, [](auto &b) { put_i64(b, 59, 1 << 20); }},
        {"trailing bytes", D::REQUEST, [](auto &b) { b.push_back(0); }},
        {"missing last byte", D::REQUEST, [](auto &b) { b.pop_back(); }},
        {"revision count overflowing", D::RESPONSE, [](auto &b) { put_i64(b, 72, INT64_MAX / 8); }},
        {"history count beyond the bytes", D::RESPONSE, [](auto &b) { put_i64(b, 16, 1000); }},
        {"error flag not a bool", D::RESPONSE, [](auto &b) { b[9] = 2; }},
        {"user running past the end", D::RESPONSE, [](auto &b) { put_i64(b, 72 + 8 + 32, 4); }},
        {"unknown notification kind", D::NOTIFICATION, [](auto &b) { b[0] = 7; }},
        {"requester claims more bytes", D::NOTIFICATION, [](auto &b) { put_i64(b, 32, 9); }},
        {"notification truncated", D::NOTIFICATION, [](auto &b) { b.resize(63); }},
    };
    for (const Malformed_Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so no damage carries over into the next one.
        std::vector<uint8_t> bytes = c.type == D::REQUEST    ? good_request
                                     : c.type == D::RESPONSE ? good_response
                                                             : good_notification;
        c.corrupt(bytes);
        Kez_Plugin_Data data{0, static_cast<int64_t>(bytes.size()), 0, bytes.data(), c.type};
        Log_Capture log;
        Scratch scratch;
        // The readers return three different pointer types, and the conditional expression needs a
        // single one. Only null or not null matters here.
        const void *read = c.type == D::REQUEST    ? static_cast<const void *>(kez_plugin_read_request(data, scratch.get()))
                           : c.type == D::RESPONSE ? static_cast<const void *>(kez_plugin_read_response(data, scratch.get()))
                                                   : static_cast<const void *>(kez_plugin_read_notification(data));
        EXPECT_EQ(nullptr, read);
        const char *what = c.type == D::REQUEST ? "request" : c.type == D::RESPONSE ? "response" : "notification";
        // The size in the message is that of the damaged payload: the first case is cut from 79 to
        // 40 bytes and is logged as "request (40 bytes)".
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, tprint("Dropped malformed plug-in % (% bytes)", what, bytes.size())))
            << log.text();
    }
}

TEST(PluginRecords, PrintingEscapesControlBytes) {
    Pool pool;
    Kez_Plugin_Request request = kez_plugin_zeroed<Kez_Plugin_Request>();
    request.id = 4;
    request.type = Request_Type::LOCK_ASK;
    // A line break printed as it is would start a new line in the log, and the text after it could
    // pass for an entry of its own.
    request.lock_ask.relative_path = kez_plugin_string("a\nINFO forged\x1b");
    // The doubled backslashes stand for one printed backslash each, so the break comes out as the
    // two characters \n and the control byte as the four characters \x1b, all on one line.
    EXPECT_EQ("{id: 4 type: LOCK_ASK relative_path: \"a\\nINFO forged\\x1b\"}", kez_plugin_request_tprint(request));
}

} // namespace
