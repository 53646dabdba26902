/*
 * Exposes the run's issues to QML as a list model with named roles. sync() reconciles the stored
 * vector with a new list by id: it keeps the common prefix, removes everything after the first
 * mismatch, reports changed rows in the prefix and appends the rest. Expanded suggestion boxes are
 * kept by issue id in a separate set, so they survive sync.
 */
#include "controllers/issue_list_model.h"

#include <algorithm>

namespace velto {

IssueListModel::IssueListModel(QObject *parent) : QAbstractListModel(parent) {}

int IssueListModel::rowCount(const QModelIndex &parent) const {
    // A flat list has no children, so any valid parent has zero rows.
    return parent.isValid() ? 0 : count();
}

QHash<int, QByteArray> IssueListModel::roleNames() const {
    return {{IssueIdRole, "issueId"},         {CategoryRole, "category"},           {ErrorRole, "error"},
            {NodesTextRole, "nodesText"},     {SuggestionRole, "suggestion"},       {HasSuggestionRole, "hasSuggestion"},
            {ExpandedRole, "expanded"}};
}

QString IssueListModel::nodesText(const ResolutionIssue &issue) const {
    QStringList shown;
    for (const std::string &node : issue.nodes)
        shown << QString::fromStdString(m_addressOf ? m_addressOf(node) : node);
    return shown.join(QStringLiteral(", "));
}

QVariant IssueListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const ResolutionIssue &issue = m_issues[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IssueIdRole: return QString::fromStdString(issue.id);
    case CategoryRole: return QString::fromStdString(issue.category);
    case ErrorRole: return QString::fromStdString(issue.error);
    case NodesTextRole: return nodesText(issue);
    case SuggestionRole: return issue.suggestion ? QString::fromStdString(*issue.suggestion) : QString();
    case HasSuggestionRole: return issue.suggestion.has_value();
    case ExpandedRole: return isExpanded(issue.id);
    default: return {};
    }
}

void IssueListModel::sync(const std::vector<ResolutionIssue> &issues) {
    const std::size_t before = m_issues.size();
    // The common prefix by id: rows that stay in place, changed where their content differs.
    std::size_t same = 0;
    while (same < before && same < issues.size() && m_issues[same].id == issues[same].id) ++same;
    // Example: rows A B C and a new list A C D keep A, remove B and C, then insert C and D; a
    // moved issue is removed and reinserted, never moved.
    if (same < before) {
        // An issue left or moved (a completion's list in place of the live one): the order
        // is new from here on.
        beginRemoveRows({}, static_cast<int>(same), static_cast<int>(before) - 1);
        m_issues.resize(same);
        endRemoveRows();
    }
    int firstChanged = -1;
    int lastChanged = -1;
    for (std::size_t i = 0; i < same; ++i) {
        if (m_issues[i] == issues[i]) continue;
        m_issues[i] = issues[i];
        if (firstChanged < 0) firstChanged = static_cast<int>(i);
        lastChanged = static_cast<int>(i);
    }
    // One dataChanged spans the first to the last changed row, so unchanged rows between them are
    // reported too.
    if (firstChanged >= 0) emit dataChanged(index(firstChanged), index(lastChanged));
    if (issues.size() > same) {
        beginInsertRows({}, static_cast<int>(same), static_cast<int>(issues.size()) - 1);
        m_issues.insert(m_issues.end(), issues.begin() + static_cast<std::ptrdiff_t>(same), issues.end());
        endInsertRows();
    }
    // countChanged fires only when the size differs; a replacement of the same size emits none.
    if (m_issues.size() != before) emit countChanged();
}

void IssueListModel::setAddressOf(AddressOf addressOf) {
    m_addressOf = std::move(addressOf);
    refreshAddresses();
}

void IssueListModel::refreshAddresses() {
    // Only the nodes text role is announced; the address function runs again as each row is read.
    if (!m_issues.empty()) emit dataChanged(index(0), index(count() - 1), {NodesTextRole});
}

void IssueListModel::toggle(int row) {
    if (row < 0 || row >= count()) return;
    const ResolutionIssue &issue = m_issues[static_cast<std::size_t>(row)];
    if (!issue.suggestion) return;
    // erase answers 0 when the id was closed, so it is inserted instead; the id stays in the set
    // after its issue leaves, until collapseAll.
    if (!m_expanded.erase(issue.id)) m_expanded.insert(issue.id);
    emit dataChanged(index(row), index(row), {ExpandedRole});
}

void IssueListModel::collapseAll() {
    if (m_expanded.empty()) return;
    m_expanded.clear();
    if (!m_issues.empty()) emit dataChanged(index(0), index(count() - 1), {ExpandedRole});
}

}  // namespace velto
