/*
 * Produces the session's report and its PDF for the views. generate asks the cloud for Markdown
 * and passes it, or nothing, to composeReport with the run's current inputs, then stores the
 * result. exportPdfTask lays out given Markdown on a worker thread, hands the bytes to downloadPdf
 * and reports the outcome through pdfStatus. Both re-check through a QPointer after each await so
 * a destroyed controller is never touched.
 */
#include "controllers/report_controller.h"

#include <QDate>
#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include "model/log.h"
#include "reporting/local_report.h"
#include "reporting/pdf_report.h"
#include "services/fennor_api.h"

namespace velto {

ReportController::ReportController(FennorApi &api, InputsSource inputs, QObject *parent)
    : Controller(parent), m_api(api), m_inputs(std::move(inputs)) {}

void ReportController::setGenerating(bool generating) {
    m_isGeneratingReport = generating;
    emit reportChanged();
}

QCoro::Task<bool> ReportController::generate(std::string sessionId) {
    QPointer<ReportController> self(this);
    setGenerating(true);
    std::optional<std::string> markdown;
    try {
        auto request = m_api.generateReport(std::move(sessionId));
        GenerateReportResponse response = co_await std::move(request);
        // Only non-empty Markdown from a successful response counts; anything else leaves markdown
        // empty so composeReport builds the local report.
        if (response.success && response.markdown && !response.markdown->empty()) markdown = response.markdown;
    } catch (const std::exception &e) {
        qInfo().noquote() << QStringLiteral("Report generation API failed: ") + QString::fromUtf8(e.what());
    }
    // Checked before setGenerating, because the controller may have been destroyed during the
    // await.
    if (!alive(self)) co_return false;
    setGenerating(false);
    if (!markdown) qInfo().noquote() << "Using local report fallback (API returned no markdown)";
    m_reportGenerated = true;
    m_reportMarkdown = composeReport(m_inputs(), markdown, LocalReportComposer::localDate());
    emit reportChanged();
    co_return true;
}

QCoro::Task<DownloadResult> ReportController::exportPdfTask(std::string markdown) {
    QPointer<ReportController> self(this);
    // Values are read up front and captured by copy, so the worker thread never touches this
    // object.
    const std::string sessionId = m_sessionIdOf ? m_sessionIdOf() : std::string("N/A");
    const std::string date = QDate::currentDate().toString(Qt::ISODate).toStdString();
    // A counter rather than a flag, so overlapping exports keep isExportingPdf true until the last
    // one ends.
    ++m_exporting;
    m_pdfStatus = QStringLiteral("Writing the PDF...");
    emit pdfStatusChanged();
    DownloadResult result;
    try {
        QFuture<std::string> layout = QtConcurrent::run([markdown = std::move(markdown), sessionId, date] {
            return velto::exportPdf(markdown, sessionId, date);
        });
        const std::string bytes = co_await layout;
        // m_opener is read only after the liveness check.
        if (!alive(self)) co_return result;
        result = downloadPdf(bytes, m_opener);
    } catch (const std::exception &e) {
        result.error = QStringLiteral("Could not lay out the PDF: ") + QString::fromUtf8(e.what());
    }
    if (!alive(self)) co_return result;
    --m_exporting;
    if (!result.written) {
        qCWarning(lcSwallowed).noquote() << "PDF export failed:" << result.error;
        m_pdfStatus = result.error;
    } else {
        m_pdfStatus = QStringLiteral("PDF saved to ") + result.path;
    }
    emit pdfStatusChanged();
    co_return result;
}

void ReportController::exportPdf(const QString &markdown) {
    // Fire-and-forget: the task is tied to this object's lifetime and its result is dropped, since
    // pdfStatus already carries it.
    QCoro::connect(exportPdfTask(markdown.toStdString()), this, [](const DownloadResult &) {});
}

void ReportController::markStale() {
    // Does nothing when there is no report, so no signal is emitted; the stored Markdown stays.
    if (!m_reportGenerated) return;
    m_reportGenerated = false;
    emit reportChanged();
}

QString ReportController::reportMarkdownText() const {
    return m_reportMarkdown ? QString::fromStdString(*m_reportMarkdown) : QString();
}

}  // namespace velto
