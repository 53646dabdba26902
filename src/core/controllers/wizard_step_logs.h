#pragma once

#include <array>
#include <string>
#include <vector>

#include <QStringList>

namespace velto {

// The result lines of each wizard step's last sequence, one log per step, so that returning to
// a step shows its own lines.
class WizardStepLogs {
public:
    static constexpr int stepCount = 3;

    // No lines for a step outside the wizard's.
    QStringList lines(int step) const { return valid(step) ? m_logs[step] : QStringList(); }
    void clear(int step) {
        if (valid(step)) m_logs[step].clear();
    }
    void set(int step, const std::vector<std::string> &lines) {
        if (!valid(step)) return;
        QStringList list;
        for (const auto &line : lines) list.push_back(QString::fromStdString(line));
        m_logs[step] = std::move(list);
    }

private:
    static bool valid(int step) { return step >= 0 && step < stepCount; }
    std::array<QStringList, stepCount> m_logs;
};

}  // namespace velto
