#include "session/suggestion_refiner.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include "json_text.h"
#include "session/session_error.h"

namespace velto::session {

SuggestionRefiner::SuggestionRefiner(SessionStore &store, LlmOptions options)
    : m_store(store), m_options(std::move(options)), m_network(std::make_unique<QNetworkAccessManager>()) {}

SuggestionRefiner::~SuggestionRefiner() {
    // Replies still running are aborted; their handlers see the refiner gone and do nothing.
    for (QNetworkReply *reply : findChildren<QNetworkReply *>()) reply->abort();
}

void SuggestionRefiner::refine(std::vector<StoredSuggestion> suggestions) {
    for (StoredSuggestion &s : suggestions) send(std::move(s));
}

void SuggestionRefiner::send(StoredSuggestion suggestion) {
    QString url = m_options.url;
    while (url.endsWith('/')) url.chop(1);
    if (!url.endsWith(QLatin1String("/chat/completions"))) url += QStringLiteral("/chat/completions");
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!m_options.apiKey.isEmpty()) request.setRawHeader("Authorization", "Bearer " + m_options.apiKey);
    std::string evidence = suggestion.evidence.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (evidence.size() > 8000) evidence = evidence.substr(0, 8000);
    const Json body = {
        {"model", m_options.model.toStdString()},
        {"temperature", 0},
        {"messages",
         Json::array({{{"role", "system"},
                       {"content", "You help an operator validate GPU servers. Rewrite the given suggestion "
                                   "for the failed test in at most four sentences: what is wrong, how sure it "
                                   "is, and what the operator does next. Keep every fact of the suggestion; "
                                   "add nothing the evidence does not support."}},
                      {{"role", "user"},
                       {"content", "Test " + suggestion.testId + " on " + suggestion.nodeId +
                                       "\nSuggestion: " + suggestion.text + "\nEvidence: " + evidence}}})}};
    const std::string text = body.dump();
    QNetworkReply *reply = m_network->post(request, QByteArray(text.data(), qsizetype(text.size())));
    reply->setParent(this);
    // The time-out aborts the reply; the finished handler then keeps the rule text.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start(m_options.timeoutMs);
    QPointer<SuggestionRefiner> self(this);
    QObject::connect(reply, &QNetworkReply::finished, this, [self, reply, suggestion] {
        reply->deleteLater();
        if (!self) return;
        std::string refined;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status == 200) {
            const QByteArray bytes = reply->readAll();
            const Json answer = json_text::parseOrDiscarded(std::string_view(bytes.constData(), std::size_t(bytes.size())));
            try {
                if (!answer.is_discarded())
                    refined = answer.at("choices").at(0).at("message").at("content").get<std::string>();
            } catch (const std::exception &) {
                refined.clear();
            }
        }
        // Trim; an empty or oversized answer is not a suggestion.
        while (!refined.empty() && std::isspace(static_cast<unsigned char>(refined.back()))) refined.pop_back();
        while (!refined.empty() && std::isspace(static_cast<unsigned char>(refined.front()))) refined.erase(0, 1);
        if (refined.empty() || refined.size() > 4000) {
            ++self->m_kept;
            qInfo().noquote() << "[session] suggestion refinement failed, rule text kept:"
                              << (reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                                           : QStringLiteral("HTTP %1").arg(status));
            return;
        }
        try {
            self->m_store.refineSuggestion(suggestion.id, refined, "llm");
            ++self->m_refined;
        } catch (const std::exception &e) {
            ++self->m_kept;
            qWarning().noquote() << "[session] cannot store a refined suggestion:" << e.what();
        }
    });
}

}  // namespace velto::session
