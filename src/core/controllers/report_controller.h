#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

#include "controllers/controller.h"
#include "reporting/report_composer.h"

namespace velto {

class ApiProvider;

// The report of the finished run: the cloud's Markdown or the locally composed one, always
// with the advisory section appended.
class ReportController : public Controller {
    Q_OBJECT
    Q_PROPERTY(bool isGeneratingReport READ isGeneratingReport NOTIFY reportChanged)
    Q_PROPERTY(bool reportGenerated READ reportGenerated NOTIFY reportChanged)
    Q_PROPERTY(QString reportMarkdown READ reportMarkdownText NOTIFY reportChanged)

public:
    using InputsSource = std::function<ReportInputs()>;

    // `inputs` gives what the run left behind at the moment the report is composed.
    ReportController(ApiProvider &provider, InputsSource inputs, QObject *parent = nullptr);

    void setComposer(std::shared_ptr<const ReportComposer> composer) { m_composer = std::move(composer); }

    bool isGeneratingReport() const { return m_isGeneratingReport; }
    bool reportGenerated() const { return m_reportGenerated; }
    const std::optional<std::string> &reportMarkdown() const { return m_reportMarkdown; }

    // Asks the cloud for the session's report; without cloud Markdown (or on any cloud error)
    // composes the local one; appends the advisory section and stores the result. True once
    // stored; false when the page went away meanwhile. A failure of the local composer
    // propagates.
    QCoro::Task<bool> generate(std::string sessionId);

    // A later round passed: the stored report is of an earlier one, so the next request
    // generates a new report instead of reopening the old one (which stays shown until then).
    void markStale();

signals:
    void reportChanged();

private:
    void setGenerating(bool generating);
    QString reportMarkdownText() const;

    ApiProvider &m_provider;
    InputsSource m_inputs;
    std::shared_ptr<const ReportComposer> m_composer;
    bool m_isGeneratingReport = false;
    bool m_reportGenerated = false;
    std::optional<std::string> m_reportMarkdown;
};

}  // namespace velto
