#pragma once

#include <vector>

#include <QAbstractListModel>

#include "engine/run_view_model.h"

namespace velto {

// The rows of the waterfall timeline, one per stage: its id ("stepId"), name, status, message,
// isolation text, start (ms since the epoch, -1: none) and elapsed time (ms, -1: none).
// Updated from the run's steps by sync(), which changes only the rows that differ.
class TimelineModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        StepIdRole = Qt::UserRole + 1,
        NameRole,
        StatusRole,
        MessageRole,
        IsolationRole,
        StartMsRole,
        ElapsedMsRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_steps.size()); }
    const std::vector<TimelineStep> &steps() const { return m_steps; }

    // Makes the rows equal to `steps`.
    void sync(const std::vector<TimelineStep> &steps);

signals:
    void countChanged();

private:
    std::vector<TimelineStep> m_steps;
};

}  // namespace velto
