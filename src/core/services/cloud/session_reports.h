#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/cloud/cloud_client.h"
#include "model/json.h"

namespace velto {

class ClusterSession;
struct GenerateReportResponse;

// What the session service keeps for a session after its runs: the AI suggestions (read and
// cleared for the session the caller names) and the report (for the facade's own session).
// Errors of the service reach the caller.
class SessionReports {
public:
    SessionReports(ClusterSession &session, CloudClient &cloud) : m_session(session), m_cloud(cloud) {}

    QCoro::Task<std::vector<Json>> suggestions(std::string sessionId);
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId);
    // "success" a flag or absent (absent counts as true), "report_id" and "markdown" texts or
    // absent; another type fails with a type error.
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId);

private:
    ClusterSession &m_session;
    CloudClient &m_cloud;
};

}  // namespace velto
