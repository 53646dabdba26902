/*
 * Polls the cloud for suggestions after a failed round and merges them into the run's issues. A
 * flag on the run model marks a poll as running, so only one can be under way. A generation number
 * captured at the start ties the poll to its run. Each attempt fetches, matches every issue,
 * replaces the issue list and stops early once all issues are resolved. Failures of one attempt
 * are logged and the next attempt follows.
 */
#include "controllers/suggestion_poll.h"

#include <QCoroTimer>
#include <QDebug>
#include <QPointer>

#include "controllers/suggestion_matching.h"
#include "engine/run_view_model.h"
#include "model/log.h"
#include "services/fennor_api.h"

namespace velto {

SuggestionPoll::SuggestionPoll(FennorApi &api, RunViewModel &run, QObject *parent)
    : QObject(parent), m_api(api), m_run(run) {}

QCoro::Task<void> SuggestionPoll::fetch(std::string sessionId) {
    // The running flag lives on the run model, so a second call returns while any poll is under
    // way.
    if (m_stopped || m_run.isFetchingSuggestions()) co_return;
    QPointer<SuggestionPoll> self(this);
    // A poll belongs to its run: once another run starts, it stops without touching the new
    // run's issues or flag.
    const std::uint64_t generation = m_generation;
    // False once the poll is destroyed or m_generation has moved on to another run.
    auto current = [&] { return self && m_generation == generation; };
    qInfo().noquote() << QStringLiteral("[suggestions] _fetchSuggestions called, session=%1, issues=%2")
                             .arg(QString::fromStdString(sessionId))
                             .arg(m_run.issues().size());
    // The flag is set before the first await so that overlapping calls are refused.
    m_run.setFetchingSuggestions(true);
    emit fetchingChanged();
    auto finish = [this] {
        m_run.setFetchingSuggestions(false);
        emit fetchingChanged();
    };
    try {
        for (int n = 1; n <= m_attempts; ++n) {
            // The first fetch is immediate; with 3 attempts 2 s apart, fetches happen at 0, 2 and
            // 4 s.
            if (n > 1) co_await QCoro::sleepFor(m_interval);
            if (!current()) co_return;
            try {
                qInfo().noquote() << QStringLiteral("[suggestions] attempt %1: fetching...").arg(n);
                auto request = m_api.getSuggestions(sessionId);
                const std::vector<Json> list = co_await std::move(request);
                qInfo().noquote() << QStringLiteral("[suggestions] attempt %1: got %2 suggestions").arg(n).arg(list.size());
                if (!current()) co_return;
                // An empty answer uses up an attempt without touching the issues.
                if (list.empty()) continue;
                bool matchedAny = false;
                std::vector<ResolutionIssue> next;
                next.reserve(m_run.issues().size());
                // Every issue is kept in order; only the matched ones are replaced.
                for (const ResolutionIssue &issue : m_run.issues()) {
                    SuggestionMatch match = matchSuggestion(issue, list);
                    if (match.matched) {
                        matchedAny = true;
                        qInfo().noquote() << "[suggestions] matched issue" << QString::fromStdString(issue.id);
                    } else if (!isResolved(issue)) {
                        qInfo().noquote() << "[suggestions] no match for issue" << QString::fromStdString(issue.id);
                    }
                    next.push_back(std::move(match.issue));
                }
                // The list is replaced on every non-empty answer, even when nothing matched.
                m_run.setIssues(std::move(next));
                emit issuesChanged();
                std::size_t unresolved = 0;
                for (const ResolutionIssue &issue : m_run.issues())
                    if (!isResolved(issue)) ++unresolved;
                qInfo().noquote() << QStringLiteral("[suggestions] matchedAny=%1 unresolved=%2")
                                         .arg(matchedAny ? "true" : "false")
                                         .arg(unresolved);
                // With no issues at all, the poll runs through every attempt.
                if (!m_run.issues().empty() && unresolved == 0) {
                    finish();
                    co_return;
                }
            } catch (const std::exception &e) {
                qInfo().noquote() << QStringLiteral("[suggestions] Failed to fetch (attempt %1): %2")
                                         .arg(n)
                                         .arg(QString::fromUtf8(e.what()));
            }
        }
        qInfo().noquote() << "[suggestions] exhausted all" << m_attempts << "attempts without match";
    } catch (...) {
        logSwallowed("[suggestions] poll ended:", std::current_exception());
    }
    // A stale poll leaves the new run's flag alone.
    if (current()) finish();
}

}  // namespace velto
