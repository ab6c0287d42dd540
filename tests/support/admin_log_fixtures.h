// Hand-made admin logs for the tests: actions of every layout and the indexed files of versions before 1.1.0, built
// byte by byte so that the readers are checked against the format and not against their own writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Admin_Log.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_User.h"
#include "Runtime/Context.h"

namespace fixtures {

// The journal transaction of a server's start-up on `folder`: the context's journal until `end`, which commits or
// aborts it.
class Start_Up_Transaction {
public:
    explicit Start_Up_Transaction(const std::string &folder) : previous_(context.journal) {
        loaded_ = journal_load(journal_, folder, KEZ_DATA_VERSION).success;
        context.journal = &journal_;
        journal_push(journal_, JOURNAL_TRANSACTION_SERVER_INIT);
    }
    ~Start_Up_Transaction() { context.journal = previous_; }
    Start_Up_Transaction(const Start_Up_Transaction &) = delete;
    Start_Up_Transaction &operator=(const Start_Up_Transaction &) = delete;

    bool loaded() const { return loaded_; }
    bool end(bool abort) {
        const bool ended = journal_pop(journal_, abort);
        context.journal = previous_;
        return ended;
    }

private:
    Journal journal_;
    Journal *previous_;
    bool loaded_ = false;
};

// Appends the little-endian bytes of `value`.
template <class T>
void put(std::string &bytes, T value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes.append(raw, sizeof value);
}

template <class T>
std::string encoded(const T &value) {
    std::vector<uint8_t> pool;
    write_binary(pool, value);
    return std::string(pool.begin(), pool.end());
}

inline std::string header(uint32_t dv) {
    std::string bytes = "dvb";
    put(bytes, dv);
    return bytes;
}

// An indexed log: header, count, index room for `capacity` entries (the writer's room for the count when 0), then
// the actions' bytes back to back.
inline std::string indexed_log(uint32_t dv, const std::vector<std::string> &actions, int64_t capacity = 0) {
    const int64_t count = static_cast<int64_t>(actions.size());
    if (capacity == 0) capacity = count / 4096 * 4096 + 4096;
    std::string bytes = header(dv);
    put(bytes, count);
    uint32_t end = 0;
    std::string body;
    for (const std::string &action : actions) {
        body += action;
        end += static_cast<uint32_t>(action.size());
        put(bytes, end);
    }
    bytes.append(static_cast<size_t>(4 * (capacity - count)), '\0');
    return bytes + body;
}

inline std::vector<std::string> encoded_all(const std::vector<Kez_Admin_Action> &actions) {
    std::vector<std::string> result;
    for (const Kez_Admin_Action &action : actions) result.push_back(encoded(action));
    return result;
}

// The current admin_log.db of `actions`.
inline std::string current_log(const std::vector<Kez_Admin_Action> &actions) {
    Kez_Admin_Log log;
    log.actions = actions;
    return header(9) + encoded(log);
}

inline Kez_Admin_Action user_action(Kez_Admin_Action_Type type, uint32_t id, int8_t role, std::string username = {},
                                    uint32_t by = 1) {
    Kez_Admin_Action action;
    action.time = {1000 + id, 0};
    action.user_id = by;
    action.type = type;
    Kez_User_Data data{id, static_cast<Kez_User_Role>(role), username + "@example.com", username, 0};
    if (type == Kez_Admin_Action_Type::USER_ADD) action.data.user_add = data;
    else action.data.user_edit = data;
    return action;
}

inline Kez_Admin_Action whitelist_add(std::string ip, uint32_t by = 1) {
    Kez_Admin_Action action;
    action.time = {77, 0};
    action.user_id = by;
    action.type = Kez_Admin_Action_Type::WHITELIST_ADD;
    action.data.whitelist_add.ip = std::move(ip);
    return action;
}

// The role of a user action, whichever of the two variants it holds.
inline int role_of(const Kez_Admin_Action &action) {
    return static_cast<int>(action.type == Kez_Admin_Action_Type::USER_ADD ? action.data.user_add.role
                                                                            : action.data.user_edit.role);
}

} // namespace fixtures
