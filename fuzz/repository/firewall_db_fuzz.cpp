// firewall.db as the server's start-up loads it (kez_firewall_load): the data-version header, the text form of the
// current layout and of data version 8 with its conversion, and the expiry purge with its rewrite; then the matching
// of every listed address and the FIREWALL_GET reply in parts over what was loaded.
//
// Input: the file's bytes. A firewall that loads holds no expired blacklist entry, saves and loads back to the same
// lists, and its reply in parts ends, each part within the budget, sending every entry that fits a part. One that
// is refused leaves the file byte for byte as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "File_Journal/Durable_File.h"
#include "Kez_Command.h"
#include "Kez_Firewall.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "fuzz_support.h"

namespace {

// Every entry that can fit a part is sent once, in order; every part stays within the budget.
void check_reply(Kez_Server &server) {
    Kez_Firewall_Get_Request request;
    int64_t whitelist = 0, blacklist = 0, parts = 0;
    for (;;) {
        Kez_Firewall_Get_Response response;
        FUZZ_CHECK(kez_server_get_firewall(&server, &request, &response) == Kez_Command_Error::NONE);
        const size_t entries = server.firewall.whitelist.size() + server.firewall.blacklist.size();
        FUZZ_CHECK(++parts <= static_cast<int64_t>(entries) + 1);
        int64_t cost = 0;
        for (const Kez_Whitelist_Entry &entry : response.whitelist) cost += static_cast<int64_t>(entry.ip.size()) + 16;
        for (const Kez_Blacklist_Entry &entry : response.blacklist) cost += static_cast<int64_t>(entry.ip.size()) + 40;
        FUZZ_CHECK(cost <= KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
        whitelist += static_cast<int64_t>(response.whitelist.size());
        blacklist += static_cast<int64_t>(response.blacklist.size());
        if (response.finished) break;
    }
    auto fitting = [](const auto &list, int64_t entry_cost) {
        int64_t count = 0;
        for (const auto &entry : list)
            if (static_cast<int64_t>(entry.ip.size()) + entry_cost <= KEZ_NETWORK_MESSAGE_CONTENT_BUDGET) count++;
        return count;
    };
    FUZZ_CHECK(whitelist == fitting(server.firewall.whitelist, 16));
    FUZZ_CHECK(blacklist == fitting(server.firewall.blacklist, 40));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view bytes = fuzz::as_text(data, size);

    Kez_Server server;
    server.path = fuzz::fresh_folder("firewall");
    const std::string path = server.path + "firewall.db";
    fuzz::write_file(path, bytes);
    const Timestamp128 before_load = timestamp_now();
    if (!kez_firewall_load(&server)) {
        std::string after;
        FUZZ_CHECK(durable_file::read_whole(path, after, int64_t{1} << 30) == durable_file::Status::OK);
        FUZZ_CHECK(after == bytes);
        return 0;
    }
    for (const Kez_Blacklist_Entry &entry : server.firewall.blacklist) {
        FUZZ_CHECK(!(entry.time_expires < before_load));
        kez_firewall_is_blacklisted(server.firewall, entry.ip);
    }
    for (const Kez_Whitelist_Entry &entry : server.firewall.whitelist) {
        FUZZ_CHECK(kez_firewall_is_whitelisted(server.firewall, entry.ip).matched);
        kez_ip_validate(entry.ip);
    }
    fuzz::check_decoded(server.firewall);
    check_reply(server);

    FUZZ_CHECK(kez_firewall_save(&server));
    Kez_Server reloaded;
    reloaded.path = server.path;
    FUZZ_CHECK(kez_firewall_load(&reloaded));
    FUZZ_CHECK(reloaded.firewall.whitelist == server.firewall.whitelist);
    FUZZ_CHECK(reloaded.firewall.blacklist == server.firewall.blacklist);
    return 0;
}
