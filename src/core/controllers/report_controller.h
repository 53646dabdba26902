#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>
#include <QString>

#include "controllers/controller.h"
#include "reporting/pdf_download.h"
#include "reporting/report_composer.h"

namespace velto {

class FennorApi;

// The report of the finished run: the cloud's Markdown or the locally composed one, always
// with the advisory section appended.
class ReportController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(bool isGeneratingReport READ isGeneratingReport NOTIFY reportChanged)
    Q_PROPERTY(bool reportGenerated READ reportGenerated NOTIFY reportChanged)
    Q_PROPERTY(QString reportMarkdown READ reportMarkdownText NOTIFY reportChanged)
    // What the last PDF export did ("" before any): where the file went, or why it failed.
    Q_PROPERTY(QString pdfStatus READ pdfStatus NOTIFY pdfStatusChanged)
    Q_PROPERTY(bool isExportingPdf READ isExportingPdf NOTIFY pdfStatusChanged)

public:
    using InputsSource = std::function<ReportInputs()>;

    // `inputs` gives what the run left behind at the moment the report is composed.
    ReportController(FennorApi &api, InputsSource inputs, QObject *parent = nullptr);

    bool isGeneratingReport() const { return m_isGeneratingReport; }
    bool reportGenerated() const { return m_reportGenerated; }
    const std::optional<std::string> &reportMarkdown() const { return m_reportMarkdown; }

    // Asks the cloud for the session's report; without cloud Markdown (or on any cloud error)
    // composes the local one; appends the advisory section and stores the result. True once
    // stored; false when the page went away meanwhile.
    QCoro::Task<bool> generate(std::string sessionId);

    // A later round passed: the stored report is of an earlier one, so the next request
    // generates a new report instead of reopening the old one (which stays shown until then).
    void markStale();

    // "Download PDF": lays the Markdown out as the PDF report of the session, writes it to the
    // download folder and opens it in the desktop's viewer (or the opener set for tests). The
    // layout runs on a worker thread; the outcome is told through pdfStatus.
    Q_INVOKABLE void exportPdf(const QString &markdown);
    QCoro::Task<DownloadResult> exportPdfTask(std::string markdown);
    void setFileOpener(FileOpener *opener) { m_opener = opener; }
    void setSessionIdSource(std::function<std::string()> source) { m_sessionIdOf = std::move(source); }
    QString pdfStatus() const { return m_pdfStatus; }
    bool isExportingPdf() const { return m_exporting > 0; }

signals:
    void reportChanged();
    void pdfStatusChanged();

private:
    void setGenerating(bool generating);
    QString reportMarkdownText() const;

    FennorApi &m_api;
    InputsSource m_inputs;
    bool m_isGeneratingReport = false;
    bool m_reportGenerated = false;
    std::optional<std::string> m_reportMarkdown;
    FileOpener *m_opener = nullptr;
    std::function<std::string()> m_sessionIdOf;
    QString m_pdfStatus;
    int m_exporting = 0;
};

}  // namespace velto
