// Locks: the take, queue, hand-over and release rules, who may ask for what, the lock flags of workspace files and the
// printed form, lock.db, a branch's initialisation, and a client's mirror of its branch's locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Lock.h"
#include "Kez_Notification.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "repository_test_fixture.h"
#include "test_support.h"

namespace {

using Type = Kez_Lock_Request_Type;
using Level = Kez_Log_Level;
// The four users are the ones test_add_users names ann, bob, cy and dee, as Lock_Print shows. The
// asset id is kept apart from the user ids so that a mix-up of the two shows in the log lines.
constexpr uint32_t A = 1, B = 2, C = 3, D = 4, ASSET = 5;

// With only an owner given, this is a lock on ASSET that nobody waits for. An owner of 0 stands
// for a lock that was freed.
Kez_Lock lock_of(uint32_t owner, std::vector<Kez_Lock_Request> requests = {}, uint32_t asset_id = ASSET) {
    return {asset_id, owner, std::move(requests)};
}

// ---- rules --------------------------------------------------------------------------------------------------------

struct Lock_Op {
    // Chooses between kez_branch_unlock and kez_branch_lock; `user` and `type` are read only for a
    // lock, `force` only for an unlock.
    bool unlock = false;
    uint32_t by = 0;    // the requester (lock), or the releasing user (unlock)
    uint32_t user = 0;  // the user the lock is for (lock)
    Type type = Type::AUTOMATIC;
    bool force = false;
};
Lock_Op lock_op(uint32_t by, uint32_t user, Type type) { return {false, by, user, type, false}; }
// The releasing user goes into `by`, and `user` stays 0 because the unlock call takes no second
// user.
Lock_Op unlock_op(uint32_t user, bool force = false) { return {true, user, 0, Type::AUTOMATIC, force}; }

// One row of the rules table: a starting state, the operations run on it in order, and what must
// be left in the branch and in the log afterwards.
struct Rule_Case {
    const char *name;
    // Empty means a free asset, for which the branch has no record at all.
    std::optional<Kez_Lock> start;
    std::vector<Lock_Op> ops;
    std::optional<Kez_Lock> expected;  // after the last operation, which returned it (or null)
    // The lines of all the operations together, in order. An empty list is a claim too: these
    // operations must log nothing.
    std::vector<std::pair<Level, std::string>> logs;
};

// The rules are checked on a bare Kez_Branch, without files or roles. Who may ask is decided
// separately by kez_lock_request_is_permitted, so a row here may hold a request that a server
// would refuse beforehand.
TEST(Lock_Rules, TakeQueueRaiseGiveReleaseAndForce) {
    const Kez_Lock_Request b_auto{B, Type::AUTOMATIC}, b_manual{B, Type::MANUAL}, c_auto{C, Type::AUTOMATIC};
    const std::string asset = "[asset:5]";
    // The queue is served from the front: with A as owner and B, then C waiting, A's release makes
    // B the owner and leaves C waiting. A hand-over may skip the line: when A gives the lock to C,
    // C leaves the queue, B keeps its place and A is not added. A user waits at most once; a
    // repeated request can raise the type from AUTOMATIC to MANUAL, silently, but a later
    // AUTOMATIC does not lower it.
    const Rule_Case cases[] = {
        {"MANUAL takes a free asset", {}, {lock_op(A, A, Type::MANUAL)}, lock_of(A),
         {{Level::INFO, "Lock ownership for " + asset + " given to [user:1]"}}},
        {"AUTOMATIC takes a free asset", {}, {lock_op(A, A, Type::AUTOMATIC)}, lock_of(A),
         {{Level::INFO, "Lock ownership for " + asset + " given to [user:1]"}}},
        {"GIVE on a free asset takes it for the named user", {}, {lock_op(A, C, Type::GIVE)}, lock_of(C),
         {{Level::INFO, "Lock ownership for " + asset + " given to [user:3]"}}},
        {"FORCE_GIVE on a free asset takes it for the named user", {}, {lock_op(D, C, Type::FORCE_GIVE)}, lock_of(C),
         {{Level::INFO, "Lock ownership for " + asset + " given to [user:3]"}}},
        {"the bot takes a free asset", {}, {lock_op(KEZ_BOT_USER_ID, KEZ_BOT_USER_ID, Type::MANUAL)},
         lock_of(KEZ_BOT_USER_ID), {{Level::INFO, "Lock ownership for " + asset + " given to [user:bot]"}}},
        {"a second request queues once", lock_of(A), {lock_op(B, B, Type::AUTOMATIC), lock_op(B, B, Type::AUTOMATIC)},
         lock_of(A, {b_auto}),
         {{Level::INFO, "Lock request for " + asset + " added by [user:2]. Lock ownership still belongs to [user:1]"}}},
        {"a queued request rises to MANUAL and never falls back", lock_of(A, {b_auto}),
         {lock_op(B, B, Type::MANUAL), lock_op(B, B, Type::AUTOMATIC)}, lock_of(A, {b_manual}), {}},
        {"the owner's own requests change nothing", lock_of(A, {b_auto}),
         {lock_op(A, A, Type::AUTOMATIC), lock_op(A, A, Type::MANUAL)}, lock_of(A, {b_auto}), {}},
        {"GIVE hands over and the giver is not queued", lock_of(A, {b_auto, c_auto}), {lock_op(A, C, Type::GIVE)},
         lock_of(C, {b_auto}),
         {{Level::INFO, "Lock for " + asset + " forcefully taken by [user:1] and given to [user:3]"}}},
        {"GIVE by someone else changes nothing", lock_of(A, {b_auto}), {lock_op(B, B, Type::GIVE)},
         lock_of(A, {b_auto}),
         {{Level::WARN,
           "Lock for " + asset + " can only be given by its owner [user:1], ignoring request from [user:2]"}}},
        {"FORCE_GIVE takes the lock from its owner", lock_of(A, {b_auto, c_auto}), {lock_op(D, B, Type::FORCE_GIVE)},
         lock_of(B, {c_auto}),
         {{Level::INFO, "Lock for " + asset + " forcefully taken by [user:4] and given to [user:2]"}}},
        {"releases walk the queue", lock_of(A, {b_manual, c_auto}), {unlock_op(A), unlock_op(B), unlock_op(C)}, {},
         {{Level::INFO, "Lock for " + asset + " removed from [user:1]. Lock ownership now belongs to [user:2]"},
          {Level::INFO, "Lock for " + asset + " removed from [user:2]. Lock ownership now belongs to [user:3]"},
          {Level::INFO, "Lock for " + asset + " removed from [user:3], no more locks on it"}}},
        {"the first release hands over", lock_of(A, {b_manual, c_auto}), {unlock_op(A)}, lock_of(B, {c_auto}),
         {{Level::INFO, "Lock for " + asset + " removed from [user:1]. Lock ownership now belongs to [user:2]"}}},
        {"a waiting user leaves the queue", lock_of(A, {b_auto}), {unlock_op(B)}, lock_of(A),
         {{Level::INFO,
           "Lock request for " + asset + " removed from [user:2]. Lock ownership is still with [user:1]"}}},
        {"a stranger's release changes nothing", lock_of(A, {b_auto}), {unlock_op(D)}, lock_of(A, {b_auto}),
         {{Level::WARN, "Trying to unlock " + asset + " for [user:4], but there was no lock"}}},
        {"a forced removal takes the whole queue", lock_of(A, {b_auto, c_auto}), {unlock_op(D, true)}, {},
         {{Level::INFO, "All locks for " + asset + " removed by [user:4]"}}},
        {"releasing a free asset gives nothing", {}, {unlock_op(A)}, {}, {}},
    };
    for (const Rule_Case &c : cases) {
        Kez_Branch branch;
        // A free asset is left without an entry instead of getting one with owner 0, since the
        // last check counts entries.
        if (c.start) branch.lock_db.locks[ASSET] = *c.start;
        // The capture is made anew for each row, so lines of an earlier row cannot be counted in
        // this one.
        Log_Capture log;
        Kez_Lock *returned = nullptr;
        for (const Lock_Op &op : c.ops) {
            returned = op.unlock ? kez_branch_unlock(branch, ASSET, op.by, op.force)
                                 : kez_branch_lock(branch, ASSET, op.by, op.user, op.type);
        }
        Kez_Lock *stored = kez_branch_get_lock(branch, ASSET);
        // These are pointers, so the call must return the very record the branch stores, not an
        // equal copy, and null once no record is left.
        EXPECT_EQ(returned, stored) << c.name;
        // This has to stop the test on a mismatch, because the next step dereferences both the
        // record and the expected value.
        ASSERT_EQ(stored != nullptr, c.expected.has_value()) << c.name;
        if (stored) {
            EXPECT_EQ(*stored, *c.expected) << c.name;
        }
        // Catches a record left behind for a free asset, or one stored under another id, which the
        // lookup of ASSET would not show.
        EXPECT_EQ(branch.lock_db.locks.size(), c.expected ? 1u : 0u) << c.name;
        // The loop below indexes the captured lines by the expected count, so the sizes must agree
        // first.
        ASSERT_EQ(log.lines.size(), c.logs.size()) << c.name << "\n" << log.text();
        for (size_t i = 0; i < c.logs.size(); i++) {
            EXPECT_EQ(log.levels[i], c.logs[i].first) << c.name;
            EXPECT_EQ(log.lines[i], c.logs[i].second) << c.name;
        }
    }
}

// The permission check takes user 0 as the requester, but kez_branch_lock does not: it returns
// null, stores nothing and reports one assertion. The 0 must therefore be replaced by a real user
// id before this call.
TEST(Lock_Rules, ALockForNobodyIsNeverMade) {
    Kez_Branch branch;
    Log_Capture log;
    EXPECT_EQ(kez_branch_lock(branch, ASSET, A, 0, Type::MANUAL), nullptr);
    EXPECT_TRUE(branch.lock_db.locks.empty());
    EXPECT_EQ(log.assertions(), 1);
}

// The answer depends on the role, the two users, the type and the present lock alone; no branch is
// needed and nothing is changed by asking.
TEST(Lock_Rules, WhoMayAskForWhat) {
    using Role = Kez_User_Role;
    // The rows hold pointers to these two locks, which must therefore live as long as the table.
    const Kez_Lock owned_by_a = lock_of(A), owned_by_b = lock_of(B);
    struct Case {
        Role role;
        // A `user` of 0 means the requester, so {A, 0} and {A, A} must get the same answer.
        uint32_t by, user;
        Type type;
        // Null stands for a free asset. This matters for GIVE, which is the owner's right on a
        // held lock but an ordinary request on a free one.
        const Kez_Lock *lock;
        bool permitted;
    };
    const Case cases[] = {
        // Asking for oneself is open to every role.
        {Role::GUEST, A, 0, Type::AUTOMATIC, nullptr, true},
        {Role::NORMAL, A, 0, Type::MANUAL, &owned_by_b, true},
        {Role::NORMAL, A, A, Type::MANUAL, &owned_by_b, true},
        // Asking for another user needs BOT or above.
        {Role::NORMAL, A, B, Type::AUTOMATIC, nullptr, false},
        {Role::NORMAL, A, B, Type::MANUAL, &owned_by_b, false},
        {Role::BOT, A, B, Type::MANUAL, &owned_by_b, true},
        {Role::MANAGER, A, B, Type::AUTOMATIC, nullptr, true},
        // Taking a lock by force needs BOT or above.
        {Role::GUEST, A, A, Type::FORCE_GIVE, &owned_by_b, false},
        {Role::NORMAL, A, A, Type::FORCE_GIVE, &owned_by_b, false},
        {Role::BOT, A, A, Type::FORCE_GIVE, &owned_by_b, true},
        {Role::ADMIN, A, C, Type::FORCE_GIVE, &owned_by_b, true},
        // Handing over is the owner's alone, whatever the role of anyone else.
        {Role::NORMAL, A, B, Type::GIVE, &owned_by_a, true},
        {Role::GUEST, A, C, Type::GIVE, &owned_by_a, true},
        {Role::NORMAL, B, B, Type::GIVE, &owned_by_a, false},
        {Role::ADMIN, C, B, Type::GIVE, &owned_by_a, false},
        // GIVE on a free asset takes it: for oneself open, for another user BOT or above.
        {Role::NORMAL, A, 0, Type::GIVE, nullptr, true},
        {Role::NORMAL, A, B, Type::GIVE, nullptr, false},
        {Role::BOT, A, B, Type::GIVE, nullptr, true},
        // A request that names no requester is refused.
        {Role::ADMIN, 0, 0, Type::MANUAL, nullptr, false},
    };
    for (const Case &c : cases) {
        // The message spells out the whole row, since the rows have no names; a null lock is
        // printed as owner 0.
        EXPECT_EQ(kez_lock_request_is_permitted(c.role, c.by, c.user, c.type, c.lock), c.permitted)
            << kez_user_role_tprint(c.role) << " " << c.by << " for " << c.user << " " << format_enum_name(c.type)
            << " on a lock of " << (c.lock ? c.lock->owner : 0);
    }
    // The unlock check is given neither the user nor the lock. An ordinary release is open to
    // every role listed because kez_branch_unlock itself ignores a user who neither holds the lock
    // nor waits for it.
    struct Unlock_Case {
        Role role;
        bool force, permitted;
    };
    // Only `force` brings the role into play, as it drops the owner and the whole queue. BOT,
    // MANAGER and ADMIN may use it; GUEST, NORMAL and INACTIVE may not.
    const Unlock_Case unlock_cases[] = {{Role::GUEST, false, true},   {Role::NORMAL, false, true},
                                        {Role::GUEST, true, false},   {Role::NORMAL, true, false},
                                        {Role::BOT, true, true},      {Role::MANAGER, true, true},
                                        {Role::ADMIN, true, true},    {Role::INACTIVE, true, false}};
    for (const Unlock_Case &c : unlock_cases)
        EXPECT_EQ(kez_unlock_request_is_permitted(c.role, c.force), c.permitted) << kez_user_role_tprint(c.role);
}

// ---- flags and printing -------------------------------------------------------------------------------------------

TEST(Lock_Flags, OfTheFiveKindsOfLock) {
    struct Case {
        const char *name;
        std::optional<Kez_Lock> lock;
        uint8_t flags;
    };
    // The number is a sum of bits: 1 when this user owns the lock or waits for it (LOCAL), 2 when
    // another user owns it or waits behind this user (REMOTE), 4 when this user is the owner.
    // Owning it while B waits gives 1 + 2 + 4 = 7; waiting on B's lock gives 1 + 2 = 3. A lock
    // with owner 0 counts as no lock, the same as a null pointer.
    const Case cases[] = {
        {"this user owns it, nobody waits", lock_of(A), 5},
        {"this user owns it, others wait", lock_of(A, {{B, Type::AUTOMATIC}}), 7},
        {"another user owns it, this user waits", lock_of(B, {{C, Type::MANUAL}, {A, Type::AUTOMATIC}}), 3},
        {"another user owns it, this user does not wait", lock_of(B, {{C, Type::MANUAL}}), 2},
        {"no lock", lock_of(0), 0},
        {"no lock record", {}, 0},
    };
    for (const Case &c : cases) {
        Kez_Workspace_File file;
        // Without the replacement, the two rows that expect 0 would end with this flag still set.
        file.transient_data.lock_flags = Kez_Workspace_File_Lock_Flags::LOCK_REMOTE;  // replaced, not added to
        kez_ws_file_set_lock(file, c.lock ? &*c.lock : nullptr, A);
        EXPECT_EQ(static_cast<uint8_t>(file.transient_data.lock_flags), c.flags) << c.name;
    }
}

// The last argument limits how many waiting users are named, in queue order, and -1 sets no limit.
// The rest are counted: with three waiting and a limit of 2, two names and "+1" are printed. The
// brackets go away only when nobody waits, so a limit of 0 still prints "[+3]".
TEST(Lock_Print, OwnerAndQueue) {
    Kez_User_Db users;
    test_add_users(users);
    const Kez_Lock lock = lock_of(A, {{B, Type::AUTOMATIC}, {C, Type::MANUAL}, {D, Type::AUTOMATIC}});
    EXPECT_EQ(kez_lock_tprint(lock, users, -1), "ann [bob, cy, dee]");
    EXPECT_EQ(kez_lock_tprint(lock, users, 3), "ann [bob, cy, dee]");
    EXPECT_EQ(kez_lock_tprint(lock, users, 2), "ann [bob, cy, +1]");
    EXPECT_EQ(kez_lock_tprint(lock, users, 1), "ann [bob, +2]");
    EXPECT_EQ(kez_lock_tprint(lock, users, 0), "ann [+3]");
    EXPECT_EQ(kez_lock_tprint(lock_of(A), users, -1), "ann");
    // An owner missing from the user database is printed by its id, and the queue after it is
    // printed as usual.
    EXPECT_EQ(kez_lock_tprint(lock_of(9, {{A, Type::MANUAL}}), users, -1), "User id 9 (unknown) [ann]");
}

// ---- lock.db ------------------------------------------------------------------------------------------------------

std::string bytes_of(std::initializer_list<int> values) {
    // Bytes are appended one at a time so that zeros are kept; a string made from a plain literal
    // would end at the first one.
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

// A branch without locks still has a file of 15 bytes: the header and a count of zero, with no
// locks after it.
const std::string EMPTY_LOCK_DB = bytes_of({0x64, 0x76, 0x62, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
// Asset 5 owned by user 2, user 3 waiting with MANUAL.
const std::string ONE_LOCK_DB = bytes_of({0x64, 0x76, 0x62, 0x09, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0,
                                          0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0});

// The stored form is compared byte for byte, so a change in the layout fails here even if saving
// and loading still agree with each other.
TEST(Lock_Db, StoredFormAndLoading) {
    Temp_Dir dir;
    const std::string folder = dir.path() + "1/1/";  // made by the save
    const std::string path = folder + "lock.db";
    Kez_Branch branch;
    // Saving with no locks is not skipped, and it also creates the missing folders on the way.
    ASSERT_TRUE(kez_branch_save_locks(branch, folder));
    EXPECT_EQ(read_file(path), EMPTY_LOCK_DB);

    // The map key repeats the asset_id inside the lock; both must be 5, as lookups go by the key
    // while the file is compared with the lock's own fields.
    branch.lock_db.locks[5] = lock_of(2, {{3, Type::MANUAL}}, 5);
    ASSERT_TRUE(kez_branch_save_locks(branch, folder));
    EXPECT_EQ(read_file(path), ONE_LOCK_DB);
    ASSERT_EQ(ONE_LOCK_DB.size(), 39u);

    // Captured from here on, so that the checks below cover loading and unloading: both must be
    // silent on a sound file.
    Log_Capture log;
    Kez_Branch loaded;
    loaded.lock_db.locks[9] = lock_of(1, {}, 9);  // whatever was there goes
    EXPECT_TRUE(kez_branch_load_locks(loaded, folder));
    EXPECT_EQ(loaded.lock_db.locks, branch.lock_db.locks);
    EXPECT_TRUE(log.lines.empty()) << log.text();

    kez_branch_unload_locks(loaded);
    EXPECT_TRUE(loaded.lock_db.locks.empty());
    // A missing file is the normal state of a branch without locks: the load succeeds, logs
    // nothing and, as the last check shows, does not create the file.
    EXPECT_TRUE(kez_branch_load_locks(loaded, dir.path() + "missing/"));
    EXPECT_TRUE(loaded.lock_db.locks.empty());
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_FALSE(file_exists(dir.path() + "missing/lock.db"));
}

TEST(Lock_Db, OlderDataVersionIsRewritten) {
    Temp_Dir dir;
    // Byte 3 holds the data version, 9 in the current form. Lowering it to 8 is the only
    // difference, so the rewritten file must equal ONE_LOCK_DB exactly.
    std::string old = ONE_LOCK_DB;
    old[3] = 8;
    write_file(dir.path() + "lock.db", old);
    Log_Capture log;
    Kez_Branch branch;
    EXPECT_TRUE(kez_branch_load_locks(branch, dir.path()));
    // Only the upgrade is logged. Unlike an ordinary load, this one writes to the folder it reads
    // from.
    EXPECT_EQ(log.lines, std::vector<std::string>{"Loaded file " + dir.path() +
                                                  "lock.db and upgraded it from data version 8 to 9"});
    EXPECT_EQ(read_file(dir.path() + "lock.db"), ONE_LOCK_DB);
    ASSERT_NE(kez_branch_get_lock(branch, 5), nullptr);
    EXPECT_EQ(*kez_branch_get_lock(branch, 5), lock_of(2, {{3, Type::MANUAL}}, 5));
}

TEST(Lock_Db, DamagedFilesKeepWhatWasReadWhole) {
    Temp_Dir dir;
    // The two locks have queues of different lengths, so their records differ in size and a reader
    // that assumed a fixed size would fail.
    Kez_Branch two;
    two.lock_db.locks[5] = lock_of(2, {{3, Type::MANUAL}}, 5);
    two.lock_db.locks[6] = lock_of(4, {{3, Type::AUTOMATIC}, {1, Type::MANUAL}}, 6);
    ASSERT_TRUE(kez_branch_save_locks(two, dir.path()));
    const std::string whole = read_file(dir.path() + "lock.db");
    // The first lock written stays whole when the file is cut inside the second one.
    std::vector<Kez_Lock> written;
    // The locks come out of an unordered map, so which one was written first is not known in
    // advance. Reading the sound file back gives the order, and written[0] is then the lock that
    // survives a cut near the end.
    ASSERT_TRUE(kez_read_dv_binary_array(kez_read_dv(dir.path() + "lock.db", false), dir.path() + "lock.db", written));
    ASSERT_EQ(written.size(), 2u);

    struct Case {
        const char *name;
        std::string content;
        std::vector<Kez_Lock> kept;
    };
    std::string owner_zero = ONE_LOCK_DB;
    // Byte 19 is the low byte of the owner, 2 in the sound file, so this makes the owner 0 and
    // leaves the rest as it was.
    owner_zero[19] = 0;
    // Dropping the last 5 bytes breaks the last request of the second lock, and the whole of that
    // lock is discarded, not just the request. The count stands in bytes 7 to 14: raising it from
    // 2 to 3 makes the reader look for a lock that is not there, after both real ones were read
    // whole. The last two rows have no binary header, so nothing can be kept.
    const Case cases[] = {
        {"cut inside the second lock", whole.substr(0, whole.size() - 5), {written[0]}},
        {"cut inside the count", whole.substr(0, 10), {}},
        {"a count beyond the locks", whole.substr(0, 7) + bytes_of({3, 0, 0, 0, 0, 0, 0, 0}) + whole.substr(15),
         written},
        {"no header at all", "locks", {}},
        {"a text file", "dv = 9\nlocks = 0\n", {}},
    };
    for (const Case &c : cases) {
        write_file(dir.path() + "lock.db", c.content);
        Log_Capture log;
        Kez_Branch branch;
        // False here does not mean that the branch is empty: the locks read before the damage are
        // in place and can be used.
        EXPECT_FALSE(kez_branch_load_locks(branch, dir.path())) << c.name;
        // The damage is named first; what was read whole is kept, as locks are not critical.
        ASSERT_EQ(log.lines.size(), 2u) << c.name << log.text();
        EXPECT_TRUE(log.lines[0].starts_with(dir.path() + "lock.db is damaged at byte ")) << log.lines[0];
        EXPECT_EQ(log.lines[1], "Failed to deserialize locks, but continuing anyway as it is not critical") << c.name;
        // The count and the lookups below work together: no lock may be missing, and none half
        // read may have slipped in.
        EXPECT_EQ(branch.lock_db.locks.size(), c.kept.size()) << c.name;
        for (const Kez_Lock &lock : c.kept) {
            ASSERT_NE(kez_branch_get_lock(branch, lock.asset_id), nullptr) << c.name;
            EXPECT_EQ(*kez_branch_get_lock(branch, lock.asset_id), lock) << c.name;
        }
        // A rewrite, as done for an older version, would destroy the damaged part for good.
        EXPECT_EQ(read_file(dir.path() + "lock.db"), c.content) << "a damaged file is left for a person to see";
    }

    // A lock without an owner cannot stand in a database.
    write_file(dir.path() + "lock.db", owner_zero);
    Kez_Branch branch;
    // Such a lock is dropped without making the load fail, as the file itself is well formed. If
    // it were kept, the asset would have a record that belongs to nobody.
    EXPECT_TRUE(kez_branch_load_locks(branch, dir.path()));
    EXPECT_TRUE(branch.lock_db.locks.empty());

    // A file that cannot be read.
    std::filesystem::remove(dir.path() + "lock.db");
    // A directory under the file's name exists but cannot be read as a file. That sets this case
    // apart from a missing file, which loads as empty with success, and it makes the save fail
    // too.
    std::filesystem::create_directory(dir.path() + "lock.db");
    Log_Capture log;
    EXPECT_FALSE(kez_branch_load_locks(branch, dir.path()));
    EXPECT_TRUE(log.has(Level::ERROR, "Failed to read " + dir.path() + "lock.db")) << log.text();
    EXPECT_FALSE(kez_branch_save_locks(branch, dir.path()));
}

// Adds nothing to Repository_Test; the name only gives the test below a suite of its own.
class Lock_Branch : public Repository_Test {};

TEST_F(Lock_Branch, InitialisationLoadsTheLocksAndDeinitialisationDropsThem) {
    Kez_Branch &branch = add_branch(1);
    kez_create_directory_recursive(branch_path(1));
    // The file has to be in place before kez_branch_init, which reads the locks as part of
    // bringing the branch to LOADED.
    write_file(branch_path(1) + "lock.db", ONE_LOCK_DB);
    kez_branch_init(branch, project(), branch_path(1));
    EXPECT_EQ(branch.load_state, Kez_Branch_Load_State::LOADED);
    ASSERT_NE(kez_branch_get_lock(branch, 5), nullptr);
    EXPECT_EQ(kez_branch_get_lock(branch, 5)->owner, 2u);

    kez_branch_deinit(branch);
    // Only the memory is emptied. The file stays, which is why the second initialisation finds the
    // lock again.
    EXPECT_TRUE(branch.lock_db.locks.empty());
    kez_branch_init(branch, project(), branch_path(1));
    EXPECT_EQ(branch.lock_db.locks.size(), 1u);
}

// ---- the client's mirror ------------------------------------------------------------------------------------------

class Lock_Mirror : public testing::Test {
protected:
    void SetUp() override {
        // `app` is a global pointer. The old value is kept so that TearDown can put it back;
        // otherwise it would point at app_ after this fixture is gone.
        saved_app_ = app;
        app = &app_;
        // The client belongs to user A, so ann is the one whose gains, losses and flags the tests
        // below describe.
        test_setup_client(client_, dir_.path(), A);
        hero_ = test_add_asset(client_, "Art/Hero.png", true);
        tex_ = test_add_asset(client_, "Art/Tex.png", true);
        notes_ = test_add_asset(client_, "Notes.txt", true);
        readme_ = test_add_asset(client_, "Docs/ReadMe.md", false);  // known to the project, not in the workspace
    }
    void TearDown() override { app = saved_app_; }

    Kez_Branch &branch() { return test_branch(client_); }
    // 0xFF means that the workspace has no such file. It cannot be mistaken for 0, a file without
    // a lock, or for a real set of flags, which go up to 7.
    uint8_t flags_of(std::string_view path) {
        const Kez_Workspace_File *file = kez_workspace_get_with_relative_path(client_.workspace, path);
        return file ? static_cast<uint8_t>(file->transient_data.lock_flags) : 0xFF;
    }
    // `locks` is a copy because kez_client_set_locks empties the queues of the locks it is given;
    // the rows of a caller's table stay intact. With `override` the list replaces the whole
    // mirror, without it only the assets named in the list change. The result holds the
    // notifications that were pushed.
    std::vector<Kez_Notification_Lock_Response> apply(std::vector<Kez_Lock> locks, bool override, bool show,
                                                      bool from_give, bool print) {
        auto pushed = kez_client_set_locks(client_, locks, override, show, from_give, print);
        for (const Kez_Lock &lock : locks) EXPECT_TRUE(lock.requests.empty()) << "the queues are taken over";
        return pushed;
    }
    // Reduces each notification to its asset and whether the lock was gained (true) or lost
    // (false), after checking the fields that are the same for all of them. The responder is 0, as
    // no user answered a request here.
    std::vector<std::pair<uint32_t, bool>> responses(const std::vector<Kez_Notification_Lock_Response> &pushed) {
        std::vector<std::pair<uint32_t, bool>> out;
        for (const auto &response : pushed) {
            EXPECT_EQ(response.project_id, 1u);
            EXPECT_EQ(response.branch_id, 1u);
            EXPECT_EQ(response.responder_id, 0u);
            out.emplace_back(response.asset_id, response.accepted);
        }
        return out;
    }
    // The mirror as its lock.db holds it.
    std::unordered_map<uint32_t, Kez_Lock> saved_mirror() {
        // Loading into a fresh branch shows what reached the disk, not what the client has in
        // memory. A missing file also loads with success, so callers must compare the content as
        // well.
        Kez_Branch reloaded;
        EXPECT_TRUE(kez_branch_load_locks(reloaded, client_.workspace.branch_path));
        return reloaded.lock_db.locks;
    }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    // Declared before client_ and so destroyed after it: the directory is still there while the
    // client is taken down.
    Temp_Dir dir_;
    Kez_Client client_;
    uint32_t hero_ = 0, tex_ = 0, notes_ = 0, readme_ = 0;
};

TEST_F(Lock_Mirror, AFullListReplacesTheMirror) {
    // Before: ann owns Hero, waits for Tex (bob's), and bob owns Notes.
    apply({lock_of(A, {}, hero_), lock_of(B, {{A, Type::MANUAL}}, tex_), lock_of(B, {}, notes_)}, true, false, false,
          false);
    // Ann owns Hero with nobody waiting (5), waits for Tex (3) and has no part in Notes, which bob
    // holds (2).
    EXPECT_EQ(flags_of("Art/Hero.png"), 5);
    EXPECT_EQ(flags_of("Art/Tex.png"), 3);
    EXPECT_EQ(flags_of("Notes.txt"), 2);

    // The server's whole list: cy took Hero, Tex came to ann from the queue, Notes is free, bob locked ReadMe.
    auto pushed = apply({lock_of(C, {}, hero_), lock_of(A, {{B, Type::AUTOMATIC}}, tex_), lock_of(B, {}, readme_)},
                        true, true, false, false);
    // Only changes in what ann owns are reported: Tex gained, Hero lost. Notes and ReadMe were
    // never hers, so they bring no notification. The gain is expected before the loss, although
    // Hero comes first in the list.
    EXPECT_EQ(responses(pushed), (std::vector<std::pair<uint32_t, bool>>{{tex_, true}, {hero_, false}}));
    EXPECT_EQ(flags_of("Art/Hero.png"), 2);
    EXPECT_EQ(flags_of("Art/Tex.png"), 7);
    // Notes is not named in the new list at all, so its flags must be cleared because of its
    // absence.
    EXPECT_EQ(flags_of("Notes.txt"), 0);
    const std::unordered_map<uint32_t, Kez_Lock> expected = {{hero_, lock_of(C, {}, hero_)},
                                                             {tex_, lock_of(A, {{B, Type::AUTOMATIC}}, tex_)},
                                                             {readme_, lock_of(B, {}, readme_)}};
    EXPECT_EQ(branch().lock_db.locks, expected);
    EXPECT_EQ(saved_mirror(), expected);

    // Without notifications nothing is pushed, whatever changed hands.
    EXPECT_TRUE(apply({lock_of(A, {}, hero_)}, true, false, false, false).empty());
}

// All rows run on the same client, each starting from what the one before it left, so they cannot
// be reordered or run alone.
TEST_F(Lock_Mirror, ChangesOfSingleLocks) {
    apply({lock_of(A, {}, hero_), lock_of(B, {{A, Type::MANUAL}}, tex_)}, true, false, false, false);

    // ann loses Hero to bob; Tex comes to ann from the queue (accepted) unless it was handed over.
    struct Case {
        const char *name;
        std::vector<Kez_Lock> locks;
        // `show` allows notifications; `from_give` marks a lock that came by a hand-over, for
        // which no gain is reported.
        bool show, from_give;
        std::vector<std::pair<uint32_t, bool>> pushed;
    };
    // Tex goes to ann twice. The first time it is a hand-over and nothing is pushed, then the
    // third row puts her back into bob's queue without a notification, so that the fourth can
    // report a gain from the queue. In the last row owner 0 frees Tex: ann held it, yet this does
    // not count as a loss.
    const Case cases[] = {
        {"a hand-over is announced by its own response", {lock_of(A, {}, tex_)}, true, true, {}},
        {"lost", {lock_of(B, {}, hero_)}, true, false, {{hero_, false}}},
        {"back in the queue, quietly", {lock_of(B, {{A, Type::MANUAL}}, tex_)}, false, false, {}},
        {"received from the queue", {lock_of(A, {}, tex_)}, true, false, {{tex_, true}}},
        {"freed", {lock_of(0, {}, tex_)}, true, false, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(responses(apply(c.locks, false, c.show, c.from_give, false)), c.pushed) << c.name;
    }
    // An owner of 0 removes the record instead of storing it, so the saved mirror ends with one
    // lock, bob's on Hero.
    EXPECT_EQ(kez_branch_get_lock(branch(), tex_), nullptr);
    EXPECT_EQ(flags_of("Art/Tex.png"), 0);
    EXPECT_EQ(flags_of("Art/Hero.png"), 2);
    EXPECT_EQ(saved_mirror().size(), 1u);
}

TEST_F(Lock_Mirror, PrintsAndSkipsWhatItCannotPlace) {
    Log_Capture log;
    // The three locks differ in how far they can be placed: Tex is a file of the workspace, ReadMe
    // is known only to the project, and 999 is an id without a path.
    apply({lock_of(A, {{B, Type::AUTOMATIC}}, tex_), lock_of(B, {}, readme_), lock_of(C, {}, 999)}, false, false,
          false, true);
    // Tex is printed as the workspace spells it, ReadMe in the lower-case form of its asset path.
    // Asset 999 gets no "locked by" line, as there is no path to print.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Art/Tex.png locked by ann [bob]",
                             "docs/readme.md locked by bob",
                             "Received lock information for asset docs/readme.md, but it doesn't exist locally, "
                             "ignoring..",
                             "Received lock information for [asset:999], but we don't know its path",
                         }));
    EXPECT_EQ(log.levels, (std::vector<Level>{Level::INFO, Level::INFO, Level::DEBUG, Level::DEBUG}));
    // Locks the workspace cannot place still enter the mirror.
    EXPECT_NE(kez_branch_get_lock(branch(), readme_), nullptr);
    // Keeping these locks matters because the mirror stands for the branch, not for the files
    // present; only the setting of flags is skipped.
    EXPECT_NE(kez_branch_get_lock(branch(), 999), nullptr);
    EXPECT_EQ(flags_of("Art/Tex.png"), 7);

    log.clear();
    // With an owner of 0, the same print option reports the file as not locked, and the flags it
    // had (7) are cleared.
    apply({lock_of(0, {}, tex_)}, false, false, false, true);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Art/Tex.png not locked"});
    EXPECT_EQ(flags_of("Art/Tex.png"), 0);
}

TEST_F(Lock_Mirror, EveryCallSavesAndNoBranchChangesNothing) {
    const std::string path = client_.workspace.branch_path + "lock.db";
    // An empty list without override changes no lock, but the file is written all the same.
    apply({}, false, false, false, false);
    EXPECT_EQ(read_file(path), EMPTY_LOCK_DB);
    std::filesystem::remove(path);
    apply({}, false, false, false, false);
    EXPECT_TRUE(file_exists(path)) << "a lost write is made good by the next call";

    // The client has no branch with this id. The call must then stop before the mirror, the flags
    // and the notifications, leaving one warning, even though override and show are both set.
    client_.workspace.branch_id = 7;
    Log_Capture log;
    EXPECT_TRUE(apply({lock_of(A, {}, hero_)}, true, true, false, true).empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Client doesn't have a branch set, ignoring set locks"});
    EXPECT_EQ(log.levels, std::vector<Level>{Level::WARN});
    EXPECT_TRUE(branch().lock_db.locks.empty());
    EXPECT_EQ(flags_of("Art/Hero.png"), 0);
}

TEST_F(Lock_Mirror, FirstReconcileSetsTheFlagsOfTheUserOfTheWorkspace) {
    // The locks are put straight into the map, as if loaded from disk. kez_client_set_locks would
    // have set the flags already and left nothing for the reconcile to show.
    branch().lock_db.locks[hero_] = lock_of(A, {}, hero_);
    branch().lock_db.locks[tex_] = lock_of(B, {{A, Type::AUTOMATIC}}, tex_);
    branch().lock_db.locks[readme_] = lock_of(B, {}, readme_);

    // Before login the user is the one of the workspace's e-mail address.
    client_.connection.user_id = 0;
    kez_client_apply_locks_first_reconcile(client_);
    EXPECT_EQ(flags_of("Art/Hero.png"), 0) << "no e-mail address, no user";
    // The address in capitals still leads to ann: the flags become 5 for the lock she owns and 3
    // for the one she waits for.
    client_.email = "ANN@example.org";
    kez_client_apply_locks_first_reconcile(client_);
    EXPECT_EQ(flags_of("Art/Hero.png"), 5);
    EXPECT_EQ(flags_of("Art/Tex.png"), 3);
    EXPECT_EQ(flags_of("Notes.txt"), 0);

    // Once there is a user id it decides, although the address is still ann's. Seen by bob the
    // same locks give 2 for Hero and 7 for Tex, which he owns while ann waits, so a second call
    // must replace the earlier flags.
    client_.connection.user_id = B;
    kez_client_apply_locks_first_reconcile(client_);
    EXPECT_EQ(flags_of("Art/Hero.png"), 2);
    EXPECT_EQ(flags_of("Art/Tex.png"), 7);
}

} // namespace
