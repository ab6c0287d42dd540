// Changelist references, the closest common changelist, the merged-changelist table and the printed changelist
// (see Kez_Changelist.h).
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "Kez_Project.h"
#include "Kez_User.h"
#include "Kez_Utils.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// Turns changelist reference text into ids, finds the nearest changelist that a history shares
// with a branch, and prints one changelist as text. A reference is split at its colon: the left
// side goes through keyword, suffix and number parsing in that order, the right side through
// number parsing alone. The helpers report bad text as an empty optional, which the public
// functions turn into a default id or 0. Changelist ids start at 1 and index the entry table as id
// - 1, so 0 stands for no changelist and ends a walk.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '.' || c == '_'; }

// The digits of a text with "." and "_" ignored, as a number; none for any other character or a number past 32 bits.
// A text without digits is 0.
std::optional<uint32_t> read_number(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (is_separator(c)) continue;
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the value before the next multiplication fits 32 bits and
        // the 64-bit arithmetic cannot wrap, however long the text is.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Gives 1 for 0 and 4 for 1234.
int decimal_digits(uint32_t value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        digits++;
    }
    return digits;
}

// "*" and its digits: the greatest id at or below `head` whose last k decimal digits (k = the digits given, leading
// zeros included) are those digits; a lone "*" is the head. None when no such id exists or more digits are given than
// the head has.
std::optional<uint32_t> resolve_suffix(std::string_view digits_text, uint32_t head) {
    int count = 0;
    for (char c : digits_text) {
        if (is_separator(c)) continue;
        if (!is_digit(c)) return std::nullopt;
        count++;
    }
    if (count == 0) return head;
    // Besides rejecting suffixes longer than the head, this keeps the count at 10 or less, so the
    // modulus below fits 64 bits.
    if (count > decimal_digits(head)) return std::nullopt;
    uint64_t suffix = 0, modulus = 1;
    for (char c : digits_text) {
        if (is_separator(c)) continue;
        suffix = suffix * 10 + static_cast<uint64_t>(c - '0');
        modulus *= 10;
    }
    // The subtraction below is unsigned and would wrap if the suffix were larger than the head.
    if (suffix > head) return std::nullopt;
    // Steps back from the head to the nearest id with the wanted ending. With head 1234, "*50"
    // gives 1234 - (1184 % 100) = 1150, and "*05" gives 1234 - (1229 % 100) = 1205.
    return static_cast<uint32_t>(head - (head - suffix) % modulus);
}

// The changelist part of a reference.
std::optional<uint32_t> resolve_changelist_part(const Kez_Project *project, const Kez_Branch *branch,
                                                uint32_t current_cl_id, std::string_view part) {
    const std::string lower = ascii_lower(part);
    // A plain "0" means the head of the branch here, so it must be caught before the number
    // parsing at the end. Without a branch the result is 0.
    if (lower == "0" || lower == "head" || lower == "latest") return branch ? branch->info.head_cl_id : 0;
    if (lower == "stable") return branch ? branch->info.stable_head_cl_id : 0;
    if (lower == "current") return current_cl_id;
    if (lower.starts_with('*')) {
        // The suffix counts back from the head of the whole project, not from the head of the
        // branch as the keywords above do.
        return resolve_suffix(std::string_view(lower).substr(1), project ? project->cl_db.head_cl_id : 0);
    }
    return read_number(lower);
}

std::string_view change_symbol(Kez_Asset_Change_Type type) {
    switch (type) {
    case Kez_Asset_Change_Type::ADD: return "+";
    case Kez_Asset_Change_Type::MOD: return "*";
    case Kez_Asset_Change_Type::DEL: return "-";
    case Kez_Asset_Change_Type::NONE: break;
    }
    // A blank keeps the paths in the printed list aligned when a change has no symbol.
    return " ";
}

std::string user_text(Kez_User_Db &user_db, uint32_t user_id) {
    // Ids outside this range are printed as unknown without asking the user database.
    const bool known = user_id == KEZ_BOT_USER_ID || (user_id >= 1 && user_id <= user_db.users.size());
    const Kez_User *user = known ? kez_user_db_get(user_db, user_id) : nullptr;
    if (!user) return tprint("[user:%] (unknown)", user_id);
    return tprint("% <%>", user->data.username, user->data.email);
}

} // namespace

Kez_Shelf_Id kez_string_to_shelf_id(const Kez_Project *project, const Kez_Branch *branch, uint32_t current_cl_id,
                                    std::string_view text, bool is_valid_only_if_exists) {
    if (text.empty()) return {};
    const size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text. "1_234:2" gives
    // changelist 1234, revision 2; "1234" gives revision 0.
    const std::optional<uint32_t> cl_id =
        resolve_changelist_part(project, branch, current_cl_id, text.substr(0, colon));
    if (!cl_id) return {};
    uint32_t revision = 0;
    if (colon != std::string_view::npos) {
        const std::optional<uint32_t> number = read_number(text.substr(colon + 1));
        if (!number) return {};
        revision = *number;
    }
    // Only the changelist is checked against the table; the revision is passed on unchecked.
    if (is_valid_only_if_exists && (*cl_id == 0 || !project || *cl_id > project->cl_db.cl_entries.size())) return {};
    return {*cl_id, revision};
}

uint32_t kez_string_to_cl_id(std::string_view text) { return read_number(text).value_or(0); }

// Collects the ids reachable from the starting changelist, then walks the target branch backwards
// until it meets one of them. If 9 follows 7 and 7 merged 6, the set holds 9, 7 and 6, so a target
// chain of 8, 6, 3 gives 6. Returns 0 when the branch is unknown or nothing is shared.
uint32_t kez_project_find_closest_cl_id(Kez_Project &project, uint32_t from_cl_id, uint32_t to_branch_id) {
    const std::vector<Kez_Changelist_Entry> &entries = project.cl_db.cl_entries;
    // Each walk follows a chain that must go back; a damaged cl.db ends it instead of looping.
    std::unordered_set<uint32_t> history;
    for (uint32_t id = from_cl_id, next = 0; id != 0 && id <= entries.size(); id = next) {
        history.insert(id);
        if (const Kez_Changelist *cl = kez_project_get_cl(project, id)) {
            // Only the merged id itself is added; the history behind it is not followed.
            for (const Kez_Merge &merge : cl->committed_revision.merges) history.insert(merge.cl_id);
        }
        next = entries[id - 1].prev_committed_cl_id;
        if (next >= id) break;
    }

    const Kez_Branch *branch = kez_project_get_branch(project, to_branch_id);
    if (!branch) return 0;
    uint32_t start = 0;
    for (size_t i = entries.size(); i-- > 0;) {
        const Kez_Changelist_Entry &entry = entries[i];
        // Scanning from the end finds the branch's last committed entry. The root also matches, so
        // a branch without commits of its own starts at the changelist it was made from.
        if ((entry.commit_id != 0 && entry.branch_id == branch->data.id) || entry.cl_id == branch->data.root_cl_id) {
            start = entry.cl_id;
            break;
        }
    }
    for (uint32_t id = start, next = 0; id != 0 && id <= entries.size(); id = next) {
        // Ids fall along the walk, so the first hit is the greatest shared id on this chain.
        if (history.contains(id)) return id;
        next = entries[id - 1].prev_committed_cl_id;
        if (next >= id) break;
    }
    return 0;
}

// Both failures are logged and return before anything is appended to the builder.
bool kez_project_print_cl(Kez_Project &project, Kez_Branch &branch,
                          const std::function<bool(std::string_view relative_path_norm, std::string &path)> &local_path,
                          Kez_Shelf_Id shelf_id, bool utc_time, Kez_User_Db &user_db, String_Builder &sb) {
    Kez_Changelist *cl = kez_project_get_cl(project, shelf_id.cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR, "Cannot print %, couldn't find it in project %", kez_shelf_id_tprint(shelf_id),
                Escaped{project.data.name});
        return false;
    }
    const Kez_Changelist_Revision *revision = nullptr;
    uint32_t user_id = 0;
    Timestamp128 time;
    // Revision 0 or the committed revision's own number selects the committed content, with the
    // changelist's owner and commit time. Another revision is loaded and brings its own owner and
    // shelve time.
    if (cl->state == Kez_Changelist_State::COMMITTED &&
        (shelf_id.cl_revision == 0 || shelf_id.cl_revision == cl->committed_revision.revision)) {
        revision = &cl->committed_revision;
        user_id = cl->owner;
        time = cl->commit_time;
    } else {
        revision = kez_project_get_cl_revision(project, *cl, shelf_id.cl_revision);
        if (!revision) {
            kez_log(Kez_Log_Level::ERROR, "Cannot print %, couldnt load specific revision",
                    kez_shelf_id_tprint(shelf_id));
            return false;
        }
        user_id = revision->owner;
        time = revision->shelve_time;
    }

    // The comment is preceded by its size in bytes, as in "3:fix", so a reader can tell where it
    // ends even when it spans several lines.
    sb.print("Changelist: %\nRevision: %/%\nState: %\nProject: %\nBranch: %\nUser: %\nTime: %\nComment: %:%\n"
             "Changes: %\n",
             cl->id, revision->revision, cl->num_revisions, kez_cl_state_tprint(*cl), project.data.name,
             branch.data.name, user_text(user_db, user_id),
             kez_time_iso8601_tprint(time, utc_time ? Kez_Time_Zone::UTC : Kez_Time_Zone::LOCAL),
             revision->comment.size(), revision->comment, revision->changes.size());

    // Building a path may read other changelists and this one's revisions, which can move the revision: what the
    // lines need is taken first.
    const uint32_t cl_id = cl->id;
    const uint32_t path_revision = revision == &cl->committed_revision ? 0 : revision->revision;
    const std::vector<Kez_Asset_Change> changes = revision->changes;
    const std::vector<Kez_Merge> merges = revision->merges;
    for (const Kez_Asset_Change &change : changes) {
        const std::string cached(kez_project_get_relative_path(project, change.asset_id));
        std::string path;
        // The local path is preferred, then the path built for this changelist, then the cached
        // relative path. The callback is optional and is not asked about an empty path.
        const bool local = local_path && !cached.empty() && local_path(cached, path);
        if (!local) path = kez_build_true_relative_path_talloc(change.asset_id, project, branch, cl_id, path_revision);
        if (path.empty()) path = cached;
        sb.print("% %\n", change_symbol(change.type), path);
    }
    if (!merges.empty()) {
        sb.append("Merges: ");
        for (size_t i = 0; i < merges.size(); i++) {
            if (i > 0) sb.append(", ");
            sb.append(kez_cl_id_tprint(merges[i].cl_id));
            if (merges[i].type == Kez_Merge_Type::CHERRY_PICK) sb.append(" (CP)");
        }
        sb.append("\n");
    }
    // No newline follows the closing marker.
    sb.append("----");
    return true;
}

// Changes only a leading ASCII letter; empty text and other first bytes come back as they were.
std::string capitalize(std::string_view text) {
    std::string copy(text);
    if (!copy.empty() && copy[0] >= 'a' && copy[0] <= 'z') copy[0] = static_cast<char>(copy[0] - 'a' + 'A');
    return copy;
}

// The flag says whether a newline was found, so "a\n" gives "a" with true although nothing follows
// it.
Kez_First_Line kez_get_first_line(std::string_view text) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return {text, false};
    return {text.substr(0, end), true};
}
