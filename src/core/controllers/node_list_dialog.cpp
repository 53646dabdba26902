#include "controllers/node_list_dialog.h"

#include <QCoroSignal>
#include <QStringList>

#include "controllers/file_chooser.h"
#include "controllers/node_list_file.h"
#include "model/log.h"

namespace velto {

QCoro::Task<std::optional<IpUploadDraft>> NodeListDialog::prompt() {
    if (m_open || !isActive()) co_return std::nullopt;
    QPointer<NodeListDialog> self(this);
    m_draft.reset();
    m_error.reset();
    m_result.reset();
    m_open = true;
    emit dialogChanged();
    co_await qCoro(this, &NodeListDialog::closed);
    if (!self) co_return std::nullopt;
    co_return std::exchange(m_result, std::nullopt);
}

QCoro::Task<void> NodeListDialog::chooseFileAsync() {
    if (!m_open || !m_chooser) co_return;
    QPointer<NodeListDialog> self(this);
    auto choosing = chooseNodeListFile(*m_chooser);
    std::optional<NodeListChoice> choice = co_await std::move(choosing);
    if (!choice || !self || !m_open) co_return;
    m_error = choice->error;
    // A file without one valid host keeps the earlier draft.
    if (choice->draft) m_draft = std::move(choice->draft);
    emit dialogChanged();
}

namespace {
QCoro::Task<void> guarded(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        logSwallowed("File chooser:", std::current_exception());
    }
}
}  // namespace

void NodeListDialog::chooseFile() { QCoro::connect(guarded(chooseFileAsync()), this, [] {}); }

void NodeListDialog::upload() {
    if (!m_open) return;
    if (!m_draft) {
        m_error = QStringLiteral("Please choose a file first.");
        emit dialogChanged();
        return;
    }
    if (m_draft->addresses.empty()) {
        // An empty list would leave the agents on no node (or on an older list).
        m_error = QStringLiteral("No IP address or hostname in \"%1\". Choose a file with at least one node.")
                      .arg(draftFileName());
        emit dialogChanged();
        return;
    }
    close(m_draft);
}

void NodeListDialog::cancel() {
    if (m_open) close(std::nullopt);
}

void NodeListDialog::close(std::optional<IpUploadDraft> result) {
    m_result = std::move(result);
    m_open = false;
    emit dialogChanged();
    emit closed();
}

void NodeListDialog::shutDown() {
    if (!isActive()) return;
    cancel();
    Controller::shutDown();
}

}  // namespace velto
