#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QAbstractListModel>
#include <QStringList>
#include <QVariantMap>

#include "model/json.h"
#include "model/validation_event.h"

namespace velto {

// Every node of the cluster with its results of the current run, for the node view: one cell
// per node coloured by its worst result so far, filtered by step and by verdict, and on demand
// one node's address, inventory summary and results with their reasons.
//
// Results arrive one by one (record) and reach the views in batches (flush), so that a run of
// a thousand nodes changes only the cells whose verdict changed, not the whole grid.
class NodeGridModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    // "" for every step, else a step id ("R1".."R5").
    Q_PROPERTY(QString stepFilter READ stepFilter WRITE setStepFilter NOTIFY filterChanged)
    // "all", "failed", "passed" or "untested".
    Q_PROPERTY(QString verdictFilter READ verdictFilter WRITE setVerdictFilter NOTIFY filterChanged)
    // The steps that can be chosen: ids and names of the validation steps.
    Q_PROPERTY(QVariantList steps READ steps CONSTANT)
    Q_PROPERTY(int nodeCount READ nodeCount NOTIFY countsChanged)
    Q_PROPERTY(int failedCount READ failedCount NOTIFY countsChanged)
    Q_PROPERTY(int passedCount READ passedCount NOTIFY countsChanged)
    Q_PROPERTY(int untestedCount READ untestedCount NOTIFY countsChanged)

public:
    // KeyRole names the cell (its host's address, else its node id) for detailsOf.
    enum Role { NodeIdRole = Qt::UserRole + 1, AddressRole, VerdictRole, ResultCountRole, FailedCountRole, KeyRole };

    // A node's verdict over the results in the step filter.
    enum class Verdict { untested, passed, failed };

    explicit NodeGridModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString stepFilter() const { return m_stepFilter; }
    void setStepFilter(const QString &step);
    QString verdictFilter() const { return m_verdictFilter; }
    void setVerdictFilter(const QString &verdict);
    QVariantList steps() const;
    int nodeCount() const { return static_cast<int>(m_nodes.size()); }
    int failedCount() const { return m_counts[2]; }
    int passedCount() const { return m_counts[1]; }
    int untestedCount() const { return m_counts[0]; }

    // One cell per host, keyed by its address: the uploaded list's hosts, in its order, and
    // beside them the hosts that have results although the new list no longer names them.
    void setClusterIps(const std::vector<std::string> &ips);
    // The address each node id of the run stands for (canonical ids, see nodeKey): results
    // and inventory that name a node id go to that host's cell.
    void setRunAddresses(std::map<std::string, std::string> byNodeId);
    // One test result; a later result of the same test on the same node replaces it.
    void record(const TestResult &result, const std::string &step);
    // The inventory of the run: node id to what its agent reported.
    void setInventory(const Json &byNode);
    // A new run: every host of the list back to untested; hosts outside it go.
    void clearResults();
    // Hands the recorded changes to the views.
    void flush();

    Verdict verdictOf(const std::string &nodeId) const;
    // The node's address, inventory summary and results (failures first), for the detail pane.
    Q_INVOKABLE QVariantMap details(int row) const;
    // By the cell's key (its address) or a node id of the run.
    Q_INVOKABLE QVariantMap detailsOf(const QString &key) const;

signals:
    void filterChanged();
    void countsChanged();
    // The results or inventory of this cell changed (the detail pane re-reads it).
    void nodeChanged(const QString &key);

private:
    struct Result {
        std::string testId;
        std::string step;
        std::string status;
        std::string reason;
        bool failed = false;
    };
    struct StepTally {
        int total = 0;
        int failed = 0;
    };
    struct Node {
        std::string key;      // the address (shown as such), else the canonical node id
        std::string id;       // the node id it held in the run (or holds in the list)
        std::vector<Result> results;
        std::unordered_map<std::string, StepTally> byStep;
        StepTally all;
        Json inventory;
        Verdict shown = Verdict::untested;  // the verdict the views have
    };

    std::size_t nodeIndex(const std::string &id);
    // The cell key of a node id of the run.
    std::string keyOf(const std::string &nodeId) const;
    const Node *find(const std::string &keyOrId) const;
    Verdict computeVerdict(const Node &node) const;
    bool matches(Verdict verdict) const;
    void rebuildRows();
    void recount();
    void markDirty(std::size_t node);

    std::vector<Node> m_nodes;
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<std::string> m_clusterIps;
    std::map<std::string, std::string> m_runAddresses;  // canonical node id -> address
    std::vector<int> m_rows;  // node indices shown, ascending
    std::vector<std::size_t> m_dirty;
    std::vector<bool> m_isDirty;
    bool m_structureChanged = false;  // nodes added: rows rebuilt at the next flush
    QString m_stepFilter;
    std::string m_stepKey;  // the step filter as the results' keys spell it
    QString m_verdictFilter = QStringLiteral("all");
    int m_counts[3] = {0, 0, 0};
};

}  // namespace velto
