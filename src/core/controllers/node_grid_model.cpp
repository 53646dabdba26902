#include "controllers/node_grid_model.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "controllers/node_address.h"
#include "engine/coordinator.h"
#include "engine/run_view_model.h"
#include "model/step_config.h"

namespace velto {

namespace {


QString verdictName(NodeGridModel::Verdict v) {
    switch (v) {
    case NodeGridModel::Verdict::failed: return QStringLiteral("failed");
    case NodeGridModel::Verdict::passed: return QStringLiteral("passed");
    case NodeGridModel::Verdict::untested: break;
    }
    return QStringLiteral("untested");
}

std::string textOf(const Json &object, const char *key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number()) {
        QString n = QString::number(it->get<double>(), 'f', 1);
        return n.toStdString();
    }
    return {};
}

// A few lines that tell the operator what the node is.
QStringList inventorySummary(const Json &inv) {
    QStringList lines;
    if (!inv.is_object() || inv.empty()) return lines;
    if (inv.contains("error")) {
        lines << QStringLiteral("Inventory: ") + QString::fromStdString(textOf(inv, "error"));
        return lines;
    }
    auto add = [&lines](const char *label, const std::string &value) {
        if (!value.empty()) lines << QString::fromLatin1(label) + QString::fromStdString(value);
    };
    add("Host: ", textOf(inv, "hostname"));
    std::string os = textOf(inv, "os");
    const std::string kernel = textOf(inv, "kernel");
    if (!kernel.empty()) os += (os.empty() ? "kernel " : ", kernel ") + kernel;
    add("OS: ", os);
    if (inv.contains("cpu") && inv["cpu"].is_object()) {
        const Json &cpu = inv["cpu"];
        std::string text = textOf(cpu, "model");
        const std::string threads = textOf(cpu, "threads");
        if (!threads.empty()) text += (text.empty() ? "" : ", ") + threads + " threads";
        add("CPU: ", text);
    }
    if (inv.contains("memory_gib") && inv["memory_gib"].is_number())
        lines << QStringLiteral("Memory: %1 GiB").arg(std::lround(inv["memory_gib"].get<double>()));
    const std::string vendor = textOf(inv, "gpu_vendor");
    const std::string count = textOf(inv, "gpu_count");
    if (!count.empty()) {
        std::string text = count;
        if (inv.contains("gpus") && inv["gpus"].is_array() && !inv["gpus"].empty()) {
            const Json &first = inv["gpus"][0];
            const std::string model = textOf(first, "model");
            const std::string driver = textOf(first, "driver");
            if (!model.empty()) text += " \u00D7 " + model;
            if (!driver.empty()) text += ", driver " + driver;
        } else if (!vendor.empty()) {
            text += " (" + vendor + ")";
        }
        add("GPUs: ", text);
    }
    if (inv.contains("rdma_ports") && inv["rdma_ports"].is_array() && !inv["rdma_ports"].empty()) {
        int active = 0;
        for (const Json &port : inv["rdma_ports"])
            if (textOf(port, "state").find("ACTIVE") != std::string::npos) ++active;
        lines << QStringLiteral("RDMA ports: %1 (%2 active)").arg(inv["rdma_ports"].size()).arg(active);
    }
    return lines;
}

}  // namespace

NodeGridModel::NodeGridModel(QObject *parent) : QAbstractListModel(parent) {}

int NodeGridModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QHash<int, QByteArray> NodeGridModel::roleNames() const {
    return {{NodeIdRole, "nodeId"},
            {AddressRole, "address"},
            {VerdictRole, "verdict"},
            {ResultCountRole, "resultCount"},
            {FailedCountRole, "failedCount"},
            {KeyRole, "key"}};
}

QVariant NodeGridModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Node &node = m_nodes[static_cast<std::size_t>(m_rows[static_cast<std::size_t>(index.row())])];
    const StepTally *tally = &node.all;
    StepTally none;
    if (!m_stepFilter.isEmpty()) {
        auto it = node.byStep.find(m_stepKey);
        tally = it == node.byStep.end() ? &none : &it->second;
    }
    switch (role) {
    case NodeIdRole: return QString::fromStdString(node.id);
    case AddressRole: return QString::fromStdString(node.key);
    case VerdictRole: return verdictName(node.shown);
    case ResultCountRole: return tally->total;
    case FailedCountRole: return tally->failed;
    case KeyRole: return QString::fromStdString(node.key);
    default: return {};
    }
}

QVariantList NodeGridModel::steps() const {
    QVariantList list;
    for (const ReverseStep &step : reverseSteps())
        list << QVariantMap{{QStringLiteral("id"), QString::fromStdString(step.step)},
                            {QStringLiteral("name"), QString::fromStdString(step.name)}};
    return list;
}

NodeGridModel::Verdict NodeGridModel::computeVerdict(const Node &node) const {
    const StepTally *tally = &node.all;
    if (!m_stepFilter.isEmpty()) {
        auto it = node.byStep.find(m_stepKey);
        if (it == node.byStep.end()) return Verdict::untested;
        tally = &it->second;
    }
    if (tally->failed > 0) return Verdict::failed;
    return tally->total > 0 ? Verdict::passed : Verdict::untested;
}

bool NodeGridModel::matches(Verdict verdict) const {
    if (m_verdictFilter == QLatin1String("all")) return true;
    return verdictName(verdict) == m_verdictFilter;
}

std::string NodeGridModel::keyOf(const std::string &nodeId) const {
    const std::string id = nodeKey(nodeId);
    // Without a run's addresses the ids name positions in the uploaded list.
    if (m_runAddresses.empty()) return resolveNodeIp(id, m_clusterIps);
    auto it = m_runAddresses.find(id);
    return it == m_runAddresses.end() ? id : it->second;
}

const NodeGridModel::Node *NodeGridModel::find(const std::string &keyOrId) const {
    auto it = m_index.find(keyOrId);
    if (it == m_index.end()) it = m_index.find(keyOf(keyOrId));
    return it == m_index.end() ? nullptr : &m_nodes[it->second];
}

NodeGridModel::Verdict NodeGridModel::verdictOf(const std::string &nodeId) const {
    const Node *node = find(nodeId);
    return node ? computeVerdict(*node) : Verdict::untested;
}

void NodeGridModel::recount() {
    int counts[3] = {0, 0, 0};
    for (const Node &node : m_nodes) ++counts[static_cast<int>(node.shown)];
    if (std::equal(counts, counts + 3, m_counts)) return;
    std::copy(counts, counts + 3, m_counts);
    emit countsChanged();
}

void NodeGridModel::rebuildRows() {
    beginResetModel();
    m_rows.clear();
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        m_nodes[i].shown = computeVerdict(m_nodes[i]);
        if (matches(m_nodes[i].shown)) m_rows.push_back(static_cast<int>(i));
    }
    m_dirty.clear();
    m_isDirty.assign(m_nodes.size(), false);
    m_structureChanged = false;
    endResetModel();
    recount();
}

void NodeGridModel::setStepFilter(const QString &step) {
    if (step == m_stepFilter) return;
    m_stepFilter = step;
    m_stepKey = step.toStdString();
    rebuildRows();
    emit filterChanged();
}

void NodeGridModel::setVerdictFilter(const QString &verdict) {
    const QString value = verdict.isEmpty() ? QStringLiteral("all") : verdict;
    if (value == m_verdictFilter) return;
    m_verdictFilter = value;
    rebuildRows();
    emit filterChanged();
}

std::size_t NodeGridModel::nodeIndex(const std::string &id) {
    const std::string key = keyOf(id);
    auto it = m_index.find(key);
    if (it != m_index.end()) {
        Node &node = m_nodes[it->second];
        if (nodeKey(node.id) != nodeKey(id)) node.id = id;  // the id the host holds in this run
        return it->second;
    }
    Node node;
    node.key = key;
    node.id = id;
    m_nodes.push_back(std::move(node));
    m_isDirty.push_back(false);
    m_structureChanged = true;
    return m_index[key] = m_nodes.size() - 1;
}

void NodeGridModel::markDirty(std::size_t node) {
    if (node >= m_isDirty.size() || m_isDirty[node]) return;
    m_isDirty[node] = true;
    m_dirty.push_back(node);
}

void NodeGridModel::setClusterIps(const std::vector<std::string> &ips) {
    m_clusterIps = ips;
    std::vector<Node> previous = std::move(m_nodes);
    m_nodes.clear();
    m_index.clear();
    for (std::size_t i = 0; i < ips.size(); ++i) {
        if (m_index.count(ips[i])) continue;  // a host listed twice has one cell
        Node node;
        node.key = ips[i];
        node.id = ValidationCoordinator::nodeId(i + 1);  // as a run of this list names it
        m_index[node.key] = m_nodes.size();
        m_nodes.push_back(std::move(node));
    }
    // Hosts with results keep them, under their own address, also when the new list no
    // longer names them or names them at another position.
    for (Node &old : previous) {
        auto it = m_index.find(old.key);
        if (it != m_index.end()) {
            Node &kept = m_nodes[it->second];
            if (!old.results.empty()) kept.id = old.id;
            kept.results = std::move(old.results);
            kept.byStep = std::move(old.byStep);
            kept.all = old.all;
            kept.inventory = std::move(old.inventory);
        } else if (!old.results.empty() || !old.inventory.empty()) {
            m_index[old.key] = m_nodes.size();
            m_nodes.push_back(std::move(old));
        }
    }
    rebuildRows();
}

void NodeGridModel::setRunAddresses(std::map<std::string, std::string> byNodeId) {
    m_runAddresses = std::move(byNodeId);
}

void NodeGridModel::record(const TestResult &result, const std::string &step) {
    const std::string &testId = result.testId;
    const std::string &status = result.statusText;
    const std::string reason = result.error.value_or("");
    const std::size_t at = nodeIndex(result.node);
    Node &n = m_nodes[at];
    const bool failed = result.failed();
    auto existing = std::find_if(n.results.begin(), n.results.end(), [&](const Result &r) { return r.testId == testId; });
    if (existing != n.results.end()) {
        StepTally &oldTally = n.byStep[existing->step];
        --oldTally.total;
        --n.all.total;
        if (existing->failed) {
            --oldTally.failed;
            --n.all.failed;
        }
        *existing = Result{testId, step, status, reason, failed};
    } else {
        n.results.push_back(Result{testId, step, status, reason, failed});
    }
    StepTally &tally = n.byStep[step];
    ++tally.total;
    ++n.all.total;
    if (failed) {
        ++tally.failed;
        ++n.all.failed;
    }
    markDirty(at);
}

void NodeGridModel::setInventory(const Json &byNode) {
    if (!byNode.is_object()) return;
    for (auto it = byNode.begin(); it != byNode.end(); ++it) {
        const std::size_t at = nodeIndex(it.key());
        m_nodes[at].inventory = it.value();
        emit nodeChanged(QString::fromStdString(m_nodes[at].key));
    }
}

void NodeGridModel::clearResults() {
    const std::unordered_set<std::string> listed(m_clusterIps.begin(), m_clusterIps.end());
    std::vector<Node> previous = std::move(m_nodes);
    m_nodes.clear();
    m_index.clear();
    for (Node &node : previous) {
        if (!listed.count(node.key)) continue;
        node.results.clear();
        node.byStep.clear();
        node.all = {};
        m_index[node.key] = m_nodes.size();
        m_nodes.push_back(std::move(node));
    }
    m_isDirty.assign(m_nodes.size(), false);
    m_dirty.clear();
    // A new run over the same list shows the same cells: they change in place (untested now)
    // instead of the grid being rebuilt, which would make every cell anew.
    std::vector<int> wanted;
    wanted.reserve(m_nodes.size());
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        m_nodes[i].shown = computeVerdict(m_nodes[i]);
        if (matches(m_nodes[i].shown)) wanted.push_back(static_cast<int>(i));
    }
    if (wanted != m_rows || m_structureChanged) {
        rebuildRows();
        return;
    }
    if (!m_rows.empty()) emit dataChanged(index(0), index(rowCount() - 1));
    recount();
}

void NodeGridModel::flush() {
    if (m_structureChanged) {
        std::vector<std::size_t> changed = std::move(m_dirty);
        rebuildRows();
        for (std::size_t i : changed) emit nodeChanged(QString::fromStdString(m_nodes[i].key));
        return;
    }
    if (m_dirty.empty()) return;
    std::vector<std::size_t> changed = std::move(m_dirty);
    m_dirty.clear();
    std::sort(changed.begin(), changed.end());
    bool membershipChanged = false;
    std::vector<int> changedRows;
    for (std::size_t i : changed) {
        m_isDirty[i] = false;
        Node &node = m_nodes[i];
        const Verdict before = node.shown;
        node.shown = computeVerdict(node);
        if (matches(before) != matches(node.shown)) membershipChanged = true;
    }
    if (membershipChanged) {
        // Walk the shown rows and the rows that should be shown side by side (both ascending),
        // removing and inserting single rows so that the other cells stay as they are.
        std::vector<int> wanted;
        wanted.reserve(m_nodes.size());
        for (std::size_t i = 0; i < m_nodes.size(); ++i)
            if (matches(m_nodes[i].shown)) wanted.push_back(static_cast<int>(i));
        std::size_t row = 0;
        std::size_t w = 0;
        while (row < m_rows.size() || w < wanted.size()) {
            if (w == wanted.size() || (row < m_rows.size() && m_rows[row] < wanted[w])) {
                beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
                m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(row));
                endRemoveRows();
            } else if (row == m_rows.size() || m_rows[row] > wanted[w]) {
                beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
                m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(row), wanted[w]);
                endInsertRows();
                ++row;
                ++w;
            } else {
                ++row;
                ++w;
            }
        }
    }
    // The cells of the changed nodes that are shown.
    for (std::size_t i : changed) {
        auto it = std::lower_bound(m_rows.begin(), m_rows.end(), static_cast<int>(i));
        if (it != m_rows.end() && *it == static_cast<int>(i)) {
            const int row = static_cast<int>(it - m_rows.begin());
            emit dataChanged(index(row), index(row));
        }
        emit nodeChanged(QString::fromStdString(m_nodes[i].key));
    }
    recount();
}

QVariantMap NodeGridModel::details(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return detailsOf(QString::fromStdString(m_nodes[static_cast<std::size_t>(m_rows[static_cast<std::size_t>(row)])].key));
}

QVariantMap NodeGridModel::detailsOf(const QString &key) const {
    const Node *found = find(key.toStdString());
    if (!found) return {};
    const Node &node = *found;
    QVariantList results;
    // Failures first, each group in arrival order.
    for (int pass = 0; pass < 2; ++pass)
        for (const Result &r : node.results) {
            if (r.failed != (pass == 0)) continue;
            results << QVariantMap{{QStringLiteral("testId"), QString::fromStdString(r.testId)},
                                   {QStringLiteral("step"), QString::fromStdString(r.step)},
                                   {QStringLiteral("status"), QString::fromStdString(r.status)},
                                   {QStringLiteral("reason"), QString::fromStdString(r.reason)},
                                   {QStringLiteral("failed"), r.failed}};
        }
    return {{QStringLiteral("key"), QString::fromStdString(node.key)},
            {QStringLiteral("nodeId"), QString::fromStdString(node.id)},
            {QStringLiteral("address"), QString::fromStdString(node.key)},
            {QStringLiteral("verdict"), verdictName(computeVerdict(node))},
            {QStringLiteral("inventory"), inventorySummary(node.inventory)},
            {QStringLiteral("results"), results}};
}

}  // namespace velto
