// Changelist queries and tags on a server in the test's own process: QUERY_CLS and its edit times, the pages of
// SYNC_COMMITTED_CL (a snapshot taken once, comment and flags sharing one page budget), TAG_ADD's checks in order,
// moves and case, TAG_REMOVE, and what each writes, records and announces.
#include <gtest/gtest.h>

#include "Kez_Admin_Log.h"
#include "Kez_Tag.h"
#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

// Tests of changelist queries, paged syncs and tags, run by clients against project 1, named
// alpha. A test first makes changelists through changelist(), may then alter their records
// directly in the server's memory, and sends a request built by one of the small builders. call()
// gives the single answer and pages() the whole series of a paged one. Effects are then checked in
// up to four places: the tags in memory, the stored file, the admin log and the notifications of a
// second client.
class Server_Committed : public Server_Content_Test {
protected:
    // A changelist of `who` shelved with one small file, committed unless `commit` is false; its id.
    uint32_t changelist(Client &who, const std::string &path, bool commit = true) {
        // The shelve is given 0 as changelist and the server answers with the id it chose, which
        // the commit and the caller then use.
        Content_Client::Shelved shelved = who->shelve(1, 1, 0, {content_file(path, content_text(100, path.size()))});
        // EXPECT and not ASSERT, because the function returns a value. After a failure the id is
        // still returned and the test carries on.
        EXPECT_EQ(Error::NONE, shelved.error);
        if (commit) {
            EXPECT_EQ(Error::NONE, who->commit(1, 1, shelved.cl_id, 1).error);
        }
        return shelved.cl_id;
    }
    // Gives write access to the server's own record, so tests can set edit times and stable states
    // without a request. The id must exist, as the pointer is dereferenced unchecked.
    Kez_Changelist_Entry &entry(uint32_t cl_id) { return *kez_project_get_cl_entry(project(), cl_id); }

    std::vector<Kez_Command_Response> pages(Client &who, Kez_Command_Request request) {
        const uint64_t id = who.send(std::move(request));
        // The responses are gathered under the id that send() returned. They are moved out, so
        // they can be fetched once per request.
        return std::move(who.pages[id]);
    }
    Kez_Command_Request sync(uint32_t cl_id) {
        Kez_Command_Request request = Content_Client::make(Type::SYNC_COMMITTED_CL);
        request.data.sync_committed_cl.project_id = 1;
        request.data.sync_committed_cl.cl_id = cl_id;
        return request;
    }
    // Moving is off unless asked for, so a name already in use on another changelist is refused by
    // default.
    Kez_Command_Request tag_add(uint32_t cl_id, const std::string &name, bool allow_move = false) {
        Kez_Command_Request request = Content_Client::make(Type::TAG_ADD);
        request.data.tag_add = {1, cl_id, name, allow_move};
        return request;
    }
    Kez_Command_Request tag_remove(const std::string &name, uint32_t project_id = 1) {
        Kez_Command_Request request = Content_Client::make(Type::TAG_REMOVE);
        request.data.tag_remove = {project_id, name};
        return request;
    }
    // Keeps the order of the list, which matters because a moved tag is expected at the end.
    std::vector<std::pair<std::string, uint32_t>> tags() {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const Kez_Tag &tag : project().tag_db.tags) out.push_back({tag.name, tag.cl_id});
        return out;
    }
    // The tags "tag.db" holds, read as a restarted server would.
    std::vector<std::pair<std::string, uint32_t>> stored_tags() {
        Kez_Project fresh;
        // Only the path is filled in, so whatever comes back was read from disk and cannot come
        // from the server's memory.
        fresh.path = project().path;
        kez_project_load_tag_db(fresh);
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const Kez_Tag &tag : fresh.tag_db.tags) out.push_back({tag.name, tag.cl_id});
        return out;
    }
    // This is the live list and not a copy, so a test must save its size before a request to
    // compare with it later.
    const std::vector<Kez_Admin_Action> &actions() { return server().admin_log.actions; }
};

TEST_F(Server_Committed, QueryClsComparesEveryBitOfTheEditTime) {
    Client &a = client(admin_id);
    const uint32_t first = changelist(a, "one");
    const uint32_t second = changelist(a, "two");
    entry(first).edit_time = {7, 3};
    entry(first).stable_state = Kez_Stable_State::STABLE;
    entry(second).edit_time = {7, 3};

    Kez_Command_Request query = Content_Client::make(Type::QUERY_CLS);
    // Four cases: same time, changelist 0, a time differing only in its second part, and an id one
    // past the last changelist. The third asks with {7, 4} against a stored {7, 3} and still
    // counts as edited, so the times are compared for equality and not for which is later.
    query.data.query_cls = {1, {{{7, 3}, first}, {{0, 0}, 0}, {{7, 4}, second}, {{7, 3}, second + 1}}};
    Kez_Command_Response answer = a->call(std::move(query));
    ASSERT_EQ(Error::NONE, answer.error);
    // Answers keep the positions of the questions. An unknown changelist is not dropped but
    // answered with id 0, an unknown state and no edit, so the client can match the two lists by
    // index.
    const std::vector<Kez_Query_Cl_Entry> expected = {
        {first, Kez_Stable_State::STABLE, false}, {0, Kez_Stable_State::UNKNOWN, false},
        {second, Kez_Stable_State::UNKNOWN, true}, {0, Kez_Stable_State::UNKNOWN, false}};
    ASSERT_EQ(expected.size(), answer.data.query_cls.entries.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i].cl_id, answer.data.query_cls.entries[i].cl_id) << i;
        EXPECT_EQ(expected[i].stable_state, answer.data.query_cls.entries[i].stable_state) << i;
        EXPECT_EQ(expected[i].was_edited, answer.data.query_cls.entries[i].was_edited) << i;
    }
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              tprint("[conn:%] Tried to query changelist 0 but it doesn't exist in project alpha, "
                                     "skipping",
                                     a.connection->id)));
    // QUERY_CLS is asked very often: no processing lines.
    EXPECT_FALSE(capture().has("(QUERY_CLS) - time waiting"));

    // An unknown project fails the whole request, whereas an unknown changelist above costs only
    // its own entry.
    Kez_Command_Request unknown = Content_Client::make(Type::QUERY_CLS);
    unknown.data.query_cls.project_id = 9;
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, a->call(std::move(unknown)).error);
}

TEST_F(Server_Committed, SyncOfAChangelistThatIsNotCommittedIsRefused) {
    Client &a = client(admin_id);
    const uint32_t shelved = changelist(a, "shelved", false);
    const uint32_t later = changelist(a, "later");
    // The state is set by hand after a normal commit, which shows that COMMITTED_LATER does not
    // count as committed for a sync.
    cl(later)->state = Kez_Changelist_State::COMMITTED_LATER;
    EXPECT_EQ(Error::CHANGELIST_NOT_COMMITTED, a->call(sync(shelved)).error);
    EXPECT_EQ(Error::CHANGELIST_NOT_COMMITTED, a->call(sync(later)).error);
    EXPECT_EQ(Error::CHANGELIST_UNKNOWN_ID, a->call(sync(0)).error);
    // The last changelist made has the highest id, so one more is unknown, just as 0 is.
    EXPECT_EQ(Error::CHANGELIST_UNKNOWN_ID, a->call(sync(later + 1)).error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Failed to sync alpha:%, the changelist is not committed",
                                     a.connection->id, later)));
}

TEST_F(Server_Committed, LongCommentComesInPagesFromASnapshotTakenOnce) {
    Client &a = client(admin_id);
    const uint32_t id = changelist(a, "one");
    // Eight characters more than the 65,292 a page holds, so a second page is needed for the
    // remainder.
    const std::string comment(65'300, 'c');
    // Put straight into the server's memory after the commit, together with the fields below, so
    // these are the values the snapshot has to catch.
    cl(id)->committed_revision.comment = comment;
    cl(id)->edit_user_id = admin_id;
    entry(id).edit_time = {};  // never edited: 0 is a valid edit time
    entry(id).stable_state = Kez_Stable_State::UNSTABLE;

    // Pass by pass, changing the changelist between the pages.
    Kez_Command_Request request = sync(id);
    // A request made for this connection supplies the id, token and creation time that the
    // hand-built one needs before it can be queued. The this-> is required because the local
    // variable has the same name as the method.
    Kez_Command_Request made = this->request(a.connection, Type::SYNC_COMMITTED_CL);
    request.id = made.id;
    request.auth_token = made.auth_token;
    request.time_created = made.time_created;
    // Queued directly instead of being sent by the client, so that the test decides when each pass
    // runs and can act in between.
    a.connection->requests.push(std::move(request));
    std::vector<Kez_Command_Response> answers;
    for (int pass = 0; pass < 2; pass++) {
        for (Kez_Network_Message &message : this->pass(a.connection))
            if (message.type == Kez_Network_Message_Type::RESPONSE) answers.push_back(std::move(message.response));
        // After the first pass these changes fall before the second page. If the server read the
        // changelist again for each page, that page would carry the new text, time and state.
        cl(id)->committed_revision.comment = "changed";
        entry(id).edit_time = {5, 5};
        entry(id).stable_state = Kez_Stable_State::STABLE;
    }
    ASSERT_EQ(2u, answers.size());
    // The request stays queued while pages are outstanding and is gone once the last one has been
    // sent.
    EXPECT_EQ(0, a.connection->requests.count);
    EXPECT_EQ(comment.substr(0, 65'292), answers[0].data.sync_committed_cl.comment);
    EXPECT_FALSE(answers[0].data.sync_committed_cl.finished);
    EXPECT_EQ(comment.substr(65'292), answers[1].data.sync_committed_cl.comment);
    EXPECT_TRUE(answers[1].data.sync_committed_cl.finished);
    // The edit time, stable state and editing user are repeated on both pages with the values from
    // before the changes: a zero time and UNSTABLE, not {5, 5} and STABLE.
    for (const Kez_Command_Response &page : answers) {
        EXPECT_EQ(Error::NONE, page.error);
        EXPECT_EQ(Timestamp128{}, page.data.sync_committed_cl.edit_time);
        EXPECT_EQ(Kez_Stable_State::UNSTABLE, page.data.sync_committed_cl.stable_state);
        EXPECT_EQ(admin_id, page.data.sync_committed_cl.edit_user_id);
    }
}

TEST_F(Server_Committed, CommentAndFlagsShareOnePageBudgetAndNoFlagIsSplit) {
    Client &a = client(admin_id);
    const uint32_t id = changelist(a, "one");
    // Leaves 100 bytes on the first page, too few for any of the large flags, which take at least
    // 9,000 + 40. They have to wait for the next page rather than start in the gap.
    const std::string comment(65'292 - 100, 'c');
    std::vector<Kez_Build_Flag_Entry> flags;
    // Lengths and letters all differ, so a lost, swapped or shortened flag shows up in the
    // comparison. Seven of them fit on a page, 7 × 9,040 = 63,280 plus a few bytes, while eight
    // would need over 72,000.
    for (uint8_t i = 0; i < 20; i++) flags.push_back({std::string(9'000 + i, static_cast<char>('a' + i)), i, {}});
    flags.push_back({std::string(70'000, 'z'), 20, {}});  // more than any page holds
    // Follows the oversized flag to show that the pages go on after it.
    flags.push_back({"small", 21, {}});
    cl(id)->committed_revision.comment = comment;
    cl(id)->committed_revision.build_flags = flags;

    std::vector<Kez_Command_Response> answers = pages(a, sync(id));
    ASSERT_GE(answers.size(), 4u);
    std::string comment_received;
    std::vector<Kez_Build_Flag_Entry> flags_received;
    for (size_t i = 0; i < answers.size(); i++) {
        const Kez_Sync_Committed_Cl_Response &page = answers[i].data.sync_committed_cl;
        ASSERT_EQ(Error::NONE, answers[i].error) << i;
        // True on the last page and false on all the earlier ones, so a client knows when to stop
        // waiting.
        EXPECT_EQ(i + 1 == answers.size(), page.finished) << i;
        int64_t used = static_cast<int64_t>(page.comment.size());
        // A flag costs its data plus a fixed 40 bytes, and the comment costs its length. The sum
        // for a page may reach 65,292 but not pass it.
        for (const Kez_Build_Flag_Entry &flag : page.build_flags) used += static_cast<int64_t>(flag.data.size()) + 40;
        EXPECT_LE(used, 65'292) << i;
        comment_received += page.comment;
        flags_received.insert(flags_received.end(), page.build_flags.begin(), page.build_flags.end());
    }
    EXPECT_EQ(comment, comment_received);
    ASSERT_EQ(flags.size(), flags_received.size());
    for (size_t i = 0; i < flags.size(); i++) {
        // Flag 20 is the one that arrives cut, so it is left out here and its length is checked
        // below.
        if (i == 20) continue;
        EXPECT_EQ(flags[i], flags_received[i]) << i;  // whole, in order
    }
    // Alone on a page it keeps 65,292 - 40 = 65,252 bytes of its 70,000. The warning gives the
    // full need, 70,000 + 40 = 70,040.
    EXPECT_EQ(65'292 - 40, static_cast<int64_t>(flags_received[20].data.size()));
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              tprint("[conn:%] Build flag 20 of changelist % in alpha needs 70040 bytes, more than a "
                                     "page holds; sending its data cut to fit",
                                     a.connection->id, id)));
}

TEST_F(Server_Committed, TagAddChecksComeInOrder) {
    Client &a = client(admin_id);
    const uint32_t committed = changelist(a, "one");
    const uint32_t shelved = changelist(a, "two", false);
    // Saved after the changelists are made, so anything their commit recorded is not counted
    // against the refused tags.
    const size_t actions_before = actions().size();
    struct Case {
        uint32_t cl_id;
        std::string name;
        Error error;
    };
    // The reserved words are matched in any case, and a leading star, a plain number and an empty
    // name are refused too. The last row pairs an unknown changelist with a reserved name and gets
    // the changelist's error, so existence is checked before the name.
    const Case cases[] = {
        {committed, "head", Error::TAG_INVALID_NAME},   {committed, "LATEST", Error::TAG_INVALID_NAME},
        {committed, "Stable", Error::TAG_INVALID_NAME}, {committed, "*x", Error::TAG_INVALID_NAME},
        {committed, "42", Error::TAG_INVALID_NAME},     {committed, "", Error::TAG_INVALID_NAME},
        {committed, std::string(65'300, 't'), Error::TAG_INVALID_NAME},  // no admin-log page could carry it
        {shelved, "v1", Error::CHANGELIST_NOT_COMMITTED},
        {0, "v1", Error::CHANGELIST_UNKNOWN_ID},         {shelved + 5, "head", Error::CHANGELIST_UNKNOWN_ID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error, a->call(tag_add(c.cl_id, c.name)).error) << c.name.substr(0, 10);
    Kez_Command_Request no_project = tag_add(committed, "v1");
    no_project.data.tag_add.project_id = 3;
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, a->call(std::move(no_project)).error);
    EXPECT_TRUE(tags().empty());
    EXPECT_EQ(actions_before, actions().size());
    // Not even an empty tag file is left behind by refused requests.
    EXPECT_FALSE(file_exists(project_path("tag.db")));
}

TEST_F(Server_Committed, TagsAreAddedMovedAndRemovedByTheirCaseInsensitiveName) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    const uint32_t first = changelist(a, "one");
    const uint32_t second = changelist(a, "two");
    // Both calls clear away what client a received while the second user was added and connected.
    // Otherwise the later check that the acting client is not told could fail on old messages.
    a.received(Kez_Notification_Type::ADMIN_LOG_CHANGED);
    a.notifications.clear();  // b's arrival

    Kez_Command_Response added = a->call(tag_add(first, "Release-1"));
    ASSERT_EQ(Error::NONE, added.error);
    EXPECT_EQ(first, added.data.tag_add.cl_id_has_tag);
    // 0 stands for no changelist: the name was new, so none lost it.
    EXPECT_EQ(0u, added.data.tag_add.cl_id_lost_tag);
    ASSERT_EQ(Error::NONE, a->call(tag_add(second, "other")).error);
    EXPECT_EQ(2u, b.received(Kez_Notification_Type::ADMIN_LOG_CHANGED).size());
    EXPECT_TRUE(a.received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty());
    // A reference into the live list. It must be read before the next request that records an
    // action, as growing the list may move its elements.
    const Kez_Admin_Action &recorded = actions().back();
    EXPECT_EQ(Kez_Admin_Action_Type::TAG_ADD, recorded.type);
    EXPECT_EQ(admin_id, recorded.user_id);
    EXPECT_EQ((Kez_Project_Add_Tag{1, "other", second, 0}), recorded.data.tag_add);

    // The same name in another case on the same changelist: nothing changes, the stored case stays.
    const size_t actions_before = actions().size();
    Kez_Command_Response same = a->call(tag_add(first, "RELEASE-1"));
    EXPECT_EQ(Error::NONE, same.error);
    EXPECT_EQ(first, same.data.tag_add.cl_id_has_tag);
    EXPECT_EQ(actions_before, actions().size());
    // On another changelist: refused unless it may move; moved, it is the last tag and takes the name as sent.
    EXPECT_EQ(Error::TAG_EXISTING_NAME, a->call(tag_add(second, "release-1")).error);
    // The answer and the recorded action both name the two changelists involved, the one that
    // gained the tag and the one that lost it.
    Kez_Command_Response moved = a->call(tag_add(second, "release-1", true));
    ASSERT_EQ(Error::NONE, moved.error);
    EXPECT_EQ(second, moved.data.tag_add.cl_id_has_tag);
    EXPECT_EQ(first, moved.data.tag_add.cl_id_lost_tag);
    EXPECT_EQ((Kez_Project_Add_Tag{1, "release-1", second, first}), actions().back().data.tag_add);
    // The old Release-1 entry is gone from the front and the new spelling sits at the end. Both
    // tags now point to the same changelist, which is allowed.
    const std::vector<std::pair<std::string, uint32_t>> expected = {{"other", second}, {"release-1", second}};
    EXPECT_EQ(expected, tags());
    EXPECT_EQ(expected, stored_tags());

    Kez_Command_Response removed = a->call(tag_remove("OTHER"));
    ASSERT_EQ(Error::NONE, removed.error);
    EXPECT_EQ(second, removed.data.tag_remove.cl_id_lost_tag);
    EXPECT_EQ(Kez_Admin_Action_Type::TAG_REMOVE, actions().back().type);
    // The tag is found whatever its case, but the action records the name as the client sent it,
    // "OTHER", not the stored "other".
    EXPECT_EQ((Kez_Project_Remove_Tag{1, "OTHER"}), actions().back().data.tag_remove);
    EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"release-1", second}}), stored_tags());
}

TEST_F(Server_Committed, RemovingAnUnknownTagChangesNothingAndLogsItsNameEscaped) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    ASSERT_EQ(Error::NONE, a->call(tag_add(changelist(a, "one"), "v1")).error);
    // The successful tag above was announced to b. It is cleared so that the check below concerns
    // the two failed removals.
    b.received(Kez_Notification_Type::ADMIN_LOG_CHANGED);
    b.notifications.clear();
    const size_t actions_before = actions().size();
    EXPECT_EQ(Error::TAG_UNKNOWN_NAME, a->call(tag_remove("a\nb")).error);
    // The tag exists in project 1, but with project id 0 the search never gets to it, and it is
    // still there afterwards.
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, a->call(tag_remove("v1", 0)).error);
    EXPECT_EQ(actions_before, actions().size());
    EXPECT_EQ(1u, tags().size());
    EXPECT_TRUE(b.received(Kez_Notification_Type::ADMIN_LOG_CHANGED).empty());
    // The doubled backslash in this literal means the log holds a backslash and an n where the
    // name had a real line break, so the message stays on one line.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Cannot remove tag a\\nb from cl in project alpha, the tag is unknown"))
        << capture().text();
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Cannot remove tag v1 from cl in project id 0, the project id is unknown"));
}

} // namespace
