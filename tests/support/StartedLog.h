#pragma once

#include <list>
#include <string>
#include <vector>

#include "foundation/runtime/Kolm.h"
#include "foundation/log/OutLog.h"

namespace TestSupport {

// The foundation, and with it the process log, started for one test and
// stopped again, so that what was logged can be read back from its history.
class StartedLog {
public:
    StartedLog() { Kolm::init(true, Kolm::InterfaceVersion); }
    ~StartedLog() { Kolm::done(); }
    StartedLog(const StartedLog&) = delete;
    StartedLog& operator=(const StartedLog&) = delete;

    // The lines of one kind logged so far, oldest first.
    std::vector<std::string> lines(Kolm::OutLog::LogType type) const {
        std::list<Kolm::OutLog::HistoryEntry> history;
        Kolm::out().fetchHistory(history, 0, 0);
        std::vector<std::string> out;
        for (const auto& entry : history)
            if (entry.type == type) out.push_back(entry.line.toStdString());
        return out;
    }

    // Whether a line of that kind contains `part`.
    bool saw(const std::string& part, Kolm::OutLog::LogType type = Kolm::OutLog::LogDebug) const {
        for (const auto& line : lines(type))
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace TestSupport
