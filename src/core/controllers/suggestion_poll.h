#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <QCoroTask>
#include <QObject>

namespace velto {

class FennorApi;
class RunViewModel;

// After a failed round: polls the session service's suggestions and attaches them to the
// run's open issues. At most `attempts` fetches, `interval` apart (60 and 2 s); ends when every
// issue (at least one) carries one, after the last attempt, when a new run cancels it or when
// it is stopped for good.
class SuggestionPoll : public QObject {
    Q_OBJECT

public:
    // `run` holds the issues and the fetching flag the poll reads and sets.
    SuggestionPoll(FennorApi &api, RunViewModel &run, QObject *parent = nullptr);

    void setTiming(int attempts, std::chrono::milliseconds interval) {
        m_attempts = attempts;
        m_interval = interval;
    }
    // A new run: a poll under way ends at its next step without touching the run.
    void cancel() { ++m_generation; }
    // The page goes: no poll runs again.
    void stop() {
        m_stopped = true;
        cancel();
    }

    // Polls for the session. Returns at once while another poll runs. Never throws.
    QCoro::Task<void> fetch(std::string sessionId);

signals:
    // The fetching flag or the issues changed.
    void fetchingChanged();
    void issuesChanged();

private:
    FennorApi &m_api;
    RunViewModel &m_run;
    int m_attempts = 60;
    std::chrono::milliseconds m_interval{2000};
    std::uint64_t m_generation = 0;
    bool m_stopped = false;
};

}  // namespace velto
