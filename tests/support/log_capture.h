// A log sink for tests: collects every line logged while the object lives (DEBUG included), with its level, counts
// failed assertions instead of reporting them, and puts the context back as it was when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Context.h"
#include "Runtime/Log.h"

class Log_Capture {
public:
    Log_Capture() {
        context.logger = [](std::string_view message, void *data, Log_Info info) {
            auto *capture = static_cast<Log_Capture *>(data);
            capture->lines.emplace_back(message);
            capture->levels.push_back(static_cast<Kez_Log_Level>(info.user_flags));
        };
        context.logger_data = this;
        context.log_level = 1;
        assertion_count_ = 0;
        context.assertion_failed = [](std::string_view, int, int, std::string_view) {
            ++assertion_count_;
            return false;
        };
    }
    Log_Capture(const Log_Capture &) = delete;
    Log_Capture &operator=(const Log_Capture &) = delete;

    // Every line followed by a line feed, for failure messages.
    std::string text() const {
        std::string all;
        for (const std::string &line : lines) all += line + "\n";
        return all;
    }
    bool has(std::string_view line) const {
        for (const std::string &l : lines)
            if (l == line) return true;
        return false;
    }
    bool has(Kez_Log_Level level, std::string_view line) const { return index_of(level, line) >= 0; }
    // Position of the first line with that level and text, or -1.
    int64_t index_of(Kez_Log_Level level, std::string_view line) const {
        for (size_t i = 0; i < lines.size(); i++)
            if (levels[i] == level && lines[i] == line) return static_cast<int64_t>(i);
        return -1;
    }
    void clear() {
        lines.clear();
        levels.clear();
    }
    // Failed assertions since the capture began.
    int assertions() const { return assertion_count_; }

    std::vector<std::string> lines;
    std::vector<Kez_Log_Level> levels;  // levels[i] is the level of lines[i]

private:
    Context_Scope scope_;
    static inline int assertion_count_ = 0;
};
