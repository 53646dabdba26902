#include "services/cloud/session_reports.h"

#include "model/json_decode.h"
#include "model/net_errors.h"
#include "services/cloud/cluster_session.h"
#include "services/fennor_api.h"

namespace velto {

QCoro::Task<std::vector<Json>> SessionReports::suggestions(std::string sessionId) {
    auto call = m_cloud.getSuggestions(std::move(sessionId));
    co_return co_await std::move(call);
}

QCoro::Task<std::int64_t> SessionReports::clearSuggestions(std::string sessionId) {
    auto call = m_cloud.clearSuggestions(std::move(sessionId));
    co_return co_await std::move(call);
}

QCoro::Task<GenerateReportResponse> SessionReports::generateReport(std::string sessionId) {
    auto call = m_cloud.generateReport(m_session.effectiveSessionId(sessionId));
    const Json reply = co_await std::move(call);
    GenerateReportResponse response;
    response.success = json_decode::optionalBool(reply, "success", "report reply").value_or(true);
    (void)json_decode::optionalString(reply, "report_id", "report reply");
    response.markdown = json_decode::optionalString(reply, "markdown", "report reply");
    co_return response;
}

}  // namespace velto
