#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QAbstractListModel>

#include "model/resolution_issue.h"

namespace velto {

// The open issues as the issue panel lists them: one row per issue in the run's order, with the
// affected nodes resolved to their addresses and whether the operator opened its suggestion.
// Updated from the run's issue list by sync(), which inserts, changes or removes only the rows
// that differ, so that thousands of issues arriving one by one never rebuild the whole list.
class IssueListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IssueIdRole = Qt::UserRole + 1,
        CategoryRole,
        ErrorRole,
        NodesTextRole,
        SuggestionRole,
        HasSuggestionRole,
        ExpandedRole,
    };

    using AddressOf = std::function<std::string(const std::string &node)>;

    explicit IssueListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_issues.size()); }
    const std::vector<ResolutionIssue> &issues() const { return m_issues; }

    // Makes the rows equal to `issues`.
    void sync(const std::vector<ResolutionIssue> &issues);
    // How a node is shown after "IPs: "; re-read for every row when the node list changes.
    void setAddressOf(AddressOf addressOf);
    void refreshAddresses();

    // Tap on a card: only an issue with a suggestion opens or closes its suggestion box.
    Q_INVOKABLE void toggle(int row);
    bool isExpanded(const std::string &issueId) const { return m_expanded.count(issueId) != 0; }
    // A new run: every suggestion box starts closed.
    void collapseAll();

signals:
    void countChanged();

private:
    QString nodesText(const ResolutionIssue &issue) const;

    std::vector<ResolutionIssue> m_issues;
    std::unordered_set<std::string> m_expanded;
    AddressOf m_addressOf;
};

}  // namespace velto
