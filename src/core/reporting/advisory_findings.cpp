#include "reporting/advisory_findings.h"

#include "model/json_decode.h"

#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <QRegularExpression>
#include <QString>

namespace velto {

namespace {

// ECMAScript's \s: ASCII blanks plus the Unicode space separators, line/paragraph
// separators and the byte order mark. PCRE's own \s (without Unicode properties) knows only
// the ASCII ones, so the class is spelled out.
#define VELTO_ES_SPACE                                                                        \
    "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"   \
    "\\x{205F}\\x{3000}\\x{FEFF}]"

// Case-insensitive ECMAScript matching (without the unicode flag) folds only ASCII letters
// onto each other, whereas PCRE's caseless mode also folds e.g. U+017F onto "s". The letters
// of the case-insensitive patterns are therefore written as explicit classes.
const QRegularExpression &kernelPattern() {
    static const QRegularExpression re(
        QStringLiteral("\\b\\d+\\.\\d+\\.\\d+-\\d+-[A-Za-z0-9._-]+\\b"));
    return re;
}

const QRegularExpression &vramUnitPattern() {
    static const QRegularExpression re(QStringLiteral(
        "[vV][rR][aA][mM][^\\n]*[uU][sS][eE][dD][^\\n]*?([0-9]+(?:\\.[0-9]+)?)" VELTO_ES_SPACE
        "*([gG][iI][bB]|[gG][bB]|[mM][iI][bB]|[mM][bB])\\b"));
    return re;
}

const QRegularExpression &vramBytesPattern() {
    static const QRegularExpression re(QStringLiteral(
        "[vV][rR][aA][mM][^\\n]*[uU][sS][eE][dD][^\\n]*?\\([bB]\\)" VELTO_ES_SPACE
        "*[:=]" VELTO_ES_SPACE "*([0-9]+)"));
    return re;
}

const QRegularExpression &trainingPattern() {
    // \z rather than $: PCRE's $ would also accept a final line feed.
    static const QRegularExpression re(
        QStringLiteral("^training\\.([^.]+)\\.(single_node|multi_node|2_node)\\z"));
    return re;
}

// ECMAScript white space, as trimmed around a numeric text.
bool isEsSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimmedNumberText(const std::string &text) {
    QString s = QString::fromStdString(text);
    qsizetype begin = 0, end = s.size();
    while (begin < end && isEsSpace(s.at(begin).unicode())) ++begin;
    while (end > begin && isEsSpace(s.at(end - 1).unicode())) --end;
    return s.mid(begin, end - begin).toStdString();
}

// Decimal floating-point literal: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent. Parsed with from_chars, which ignores the C locale.
std::optional<double> parseDecimal(const std::string &raw) {
    std::string s = trimmedNumberText(raw);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow to infinity, underflow to zero, as a double parser does.
        double mag = std::abs(value);
        value = (mag >= 1.0) ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<double> metric(const Json &metrics, const char *key) {
    auto it = metrics.find(key);
    if (it == metrics.end()) return std::nullopt;
    return asDouble(*it);
}

const Json &emptyObject() {
    static const Json empty = Json::object();
    return empty;
}

bool isPassed(const TestResult &record) { return record.status == TestStatus::passed; }

// Insertion-ordered map from text to a value; a repeated key replaces the value in place.
template <typename V>
class OrderedMap {
public:
    V &operator[](const std::string &key) {
        auto it = m_index.find(key);
        if (it != m_index.end()) return m_entries[it->second].second;
        m_index.emplace(key, m_entries.size());
        m_entries.emplace_back(key, V{});
        return m_entries.back().second;
    }
    std::size_t size() const { return m_entries.size(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    std::vector<std::pair<std::string, V>> m_entries;
    std::unordered_map<std::string, std::size_t> m_index;
};

std::string join(const std::vector<std::string> &parts, const std::string &sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

void collectKernels(const std::string &text, std::set<std::string> &kernels) {
    if (text.empty()) return;
    auto it = kernelPattern().globalMatch(QString::fromStdString(text));
    while (it.hasNext()) kernels.insert(it.next().captured(0).toStdString());
}

}  // namespace

std::string formatFixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                                   decimals);
    if (ec != std::errc()) return {};
    return std::string(buf, ptr);
}

std::optional<double> asDouble(const Json &value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parseDecimal(value.get_ref<const std::string &>());
    return std::nullopt;
}

std::optional<double> extractVramUsedMb(const Json &metrics, const std::string &rawOutput) {
    const Json &m = metrics.is_object() ? metrics : emptyObject();
    std::optional<double> fromMetrics = metric(m, "vram_used_mb_avg");
    if (!fromMetrics) fromMetrics = metric(m, "vram_used_mb");
    if (fromMetrics && *fromMetrics > 0) return fromMetrics;

    if (rawOutput.empty()) return std::nullopt;
    const QString raw = QString::fromStdString(rawOutput);
    std::optional<double> best;
    auto units = vramUnitPattern().globalMatch(raw);
    while (units.hasNext()) {
        auto match = units.next();
        auto value = parseDecimal(match.captured(1).toStdString());
        if (!value) continue;
        const QString unit = match.captured(2).toLower();
        if (unit == QLatin1String("gb") || unit == QLatin1String("gib")) *value *= 1024;
        if (!best || *value > *best) best = value;
    }
    if (best) return best;

    auto bytes = vramBytesPattern().globalMatch(raw);
    while (bytes.hasNext()) {
        auto value = parseDecimal(bytes.next().captured(1).toStdString());
        if (!value) continue;
        double mib = *value / 1048576.0;
        if (!best || mib > *best) best = mib;
    }
    return best;
}

std::vector<std::string> buildAdvisoryFindings(const std::string &reportMarkdown,
                                               const std::vector<TestResult> &testResults) {
    std::vector<std::string> findings;

    // Rule 1: kernel version mismatch, from the report and every raw output.
    std::set<std::string> kernels;  // byte order = code-unit order for these ASCII texts
    collectKernels(reportMarkdown, kernels);
    for (const auto &record : testResults) collectKernels(record.rawOutput, kernels);
    if (kernels.size() >= 2)
        findings.push_back("Kernel version mismatch detected across nodes (" +
                           join({kernels.begin(), kernels.end()}, ", ") +
                           "). Standardize kernel versions for production consistency.");

    // Rule 2: VRAM asymmetry in the memory stress test.
    OrderedMap<double> vram;
    for (const auto &record : testResults) {
        if (record.testId != "stress.memory" || !isPassed(record)) continue;
        auto value = extractVramUsedMb(record.metrics, record.rawOutput);
        if (value && *value > 0) vram[record.node] = *value;
    }
    if (vram.size() >= 2) {
        double lo = vram.begin()->second, hi = lo;
        for (const auto &[node, v] : vram) lo = std::min(lo, v), hi = std::max(hi, v);
        if (lo > 0 && hi / lo >= 4.0 && hi - lo >= 2048.0) {
            std::vector<std::string> entries;
            for (const auto &[node, v] : vram) entries.push_back(node + ": " + formatFixed(v, 0) + " MB");
            findings.push_back("Large `stress.memory` VRAM usage asymmetry detected (" +
                               join(entries, ", ") +
                               "). Verify identical workload path, allocator state, and "
                               "background jobs.");
        }
    }

    // Rule 3: weak training scaling per model; rule 4 collects MFU values near 1.0.
    struct Slots {
        std::optional<double> single, multi;
    };
    OrderedMap<Slots> models;
    std::vector<std::string> highMfu;
    for (const auto &record : testResults) {
        const std::string &testId = record.testId;
        if (testId.rfind("training.", 0) != 0 || !isPassed(record)) continue;
        const Json &m = record.metrics;
        auto throughput = metric(m, "tokens_per_second");
        auto mfu = metric(m, "mfu");
        auto match = trainingPattern().match(QString::fromStdString(testId));
        if (match.hasMatch() && throughput) {
            Slots &modelSlots = models[match.captured(1).toStdString()];
            if (match.captured(2) == QLatin1String("single_node"))
                modelSlots.single = throughput;
            else
                modelSlots.multi = throughput;
        }
        if (mfu && *mfu >= 0.95) highMfu.push_back(testId + " (" + formatFixed(*mfu, 3) + ")");
    }
    for (const auto &[model, modelSlots] : models) {
        if (!modelSlots.single || !modelSlots.multi) continue;
        if (*modelSlots.single > 0 && *modelSlots.multi <= *modelSlots.single * 1.02)
            findings.push_back("Training scaling for `" + model + "` is weak (single=" +
                               formatFixed(*modelSlots.single, 0) + " tok/s, multi=" +
                               formatFixed(*modelSlots.multi, 0) +
                               " tok/s). Review inter-node communication overhead and "
                               "gradient sync settings.");
    }

    // Rule 4: MFU near 1.0.
    if (!highMfu.empty())
        findings.push_back("MFU values near 1.0 detected (" + join(highMfu, ", ") +
                           "). Treat as suspicious and verify MFU definition/calculation.");

    // Rule 5: identical collective bandwidths.
    static const std::unordered_set<std::string> collectives = {
        "stress.nccl_intra", "burn_in.allreduce", "burn_in.alltoall", "burn_in.gpudirect_rdma"};
    OrderedMap<double> bandwidths;
    for (const auto &record : testResults) {
        const std::string &testId = record.testId;
        if (!collectives.count(testId) || !isPassed(record)) continue;
        const Json &m = record.metrics;
        std::optional<double> bw;
        for (const char *key : {"bus_bandwidth_gbps_avg", "bus_bandwidth_gbps", "bandwidth_gbps"})
            if ((bw = metric(m, key))) break;
        if (bw && *bw > 0) bandwidths[testId] = *bw;
    }
    if (bandwidths.size() >= 3) {
        std::set<std::string> printed;
        double sum = 0;
        for (const auto &[id, v] : bandwidths) printed.insert(formatFixed(v, 2)), sum += v;
        const double n = static_cast<double>(bandwidths.size());
        const double mean = sum / n;
        double squares = 0;
        for (const auto &[id, v] : bandwidths) squares += (v - mean) * (v - mean);
        const double cv = mean > 0 ? std::sqrt(squares / n) / mean : 0.0;
        if (printed.size() == 1 || cv < 0.01) {
            std::vector<std::string> entries;
            for (const auto &[id, v] : bandwidths) entries.push_back(id + "=" + formatFixed(v, 2));
            findings.push_back("Bandwidth values are nearly identical across distinct collectives (" +
                               join(entries, ", ") +
                               "). Check whether shared backend/proxy path is masking "
                               "per-collective behavior.");
        }
    }
    return findings;
}

}  // namespace velto
