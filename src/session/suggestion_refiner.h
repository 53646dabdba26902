#pragma once

#include <memory>
#include <vector>

#include <QObject>

#include "session/session_service.h"

class QNetworkAccessManager;

namespace velto::session {

// Rewrites rule-written suggestions through an OpenAI-compatible chat endpoint, one request
// per suggestion, each bounded by the time-out. The rule text stays whenever the endpoint
// fails, hangs or answers something unusable.
class SuggestionRefiner : public QObject {
public:
    SuggestionRefiner(SessionStore &store, LlmOptions options);
    ~SuggestionRefiner() override;

    void refine(std::vector<StoredSuggestion> suggestions);
    // Finished requests: refined, kept (failed), for tests and logs.
    int refined() const { return m_refined; }
    int kept() const { return m_kept; }

private:
    void send(StoredSuggestion suggestion);

    SessionStore &m_store;
    LlmOptions m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
    int m_refined = 0;
    int m_kept = 0;
};

}  // namespace velto::session
