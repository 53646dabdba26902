/*
 * Serves the run's timeline steps to the views as list-model rows, one role per step field, and
 * keeps them in step with the run: a change in the number of steps resets the whole model, and
 * otherwise only the rows whose step differs are signalled.
 */
#include "controllers/timeline_model.h"

namespace velto {

int TimelineModel::rowCount(const QModelIndex &parent) const {
    // A flat list: the children of a valid index have no rows.
    return parent.isValid() ? 0 : count();
}

QVariant TimelineModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const TimelineStep &step = m_steps[static_cast<std::size_t>(index.row())];
    switch (role) {
    case StepIdRole: return QString::fromStdString(step.id);
    case NameRole: return QString::fromStdString(step.name);
    case StatusRole: return QString::fromStdString(step.status);
    case MessageRole: return QString::fromStdString(step.message);
    case IsolationRole: return QString::fromStdString(step.isolation);
    case StartMsRole: return step.startTime ? step.startTime->toMSecsSinceEpoch() : qint64(-1);
    case ElapsedMsRole: return step.elapsed ? qint64(step.elapsed->count()) : qint64(-1);
    default: return {};
    }
}

QHash<int, QByteArray> TimelineModel::roleNames() const {
    return {{StepIdRole, "stepId"},       {NameRole, "name"},         {StatusRole, "status"},
            {MessageRole, "message"},     {IsolationRole, "isolation"}, {StartMsRole, "startMs"},
            {ElapsedMsRole, "elapsedMs"}};
}

void TimelineModel::sync(const std::vector<TimelineStep> &steps) {
    // A changed length resets everything, since rows are never inserted or removed one by one; for
    // example, 5 steps becoming 6 resets the model and emits countChanged.
    if (steps.size() != m_steps.size()) {
        beginResetModel();
        m_steps = steps;
        endResetModel();
        emit countChanged();
        return;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // With equal lengths, only rows whose step compares unequal are replaced and signalled, so
        // the view keeps the other rows as they are.
        if (steps[i] == m_steps[i]) continue;
        m_steps[i] = steps[i];
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

}  // namespace velto
