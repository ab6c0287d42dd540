// A log sink for tests: collects every line logged while the object lives (DEBUG included), with its level, and
// puts the context back as it was when it ends.
#pragma once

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
    }
    Log_Capture(const Log_Capture &) = delete;
    Log_Capture &operator=(const Log_Capture &) = delete;

    // Every line followed by a line feed, for failure messages.
    std::string text() const {
        std::string all;
        for (const std::string &line : lines) all += line + "\n";
        return all;
    }

    std::vector<std::string> lines;
    std::vector<Kez_Log_Level> levels;  // levels[i] is the level of lines[i]

private:
    Context_Scope scope_;
};
