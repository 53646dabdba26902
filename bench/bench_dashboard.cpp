// The dashboard in a real window (run it under an X server; bench/dashboard_bench.sh starts
// Xvfb) while a run of 1,024 workers x 45 tests (46,080 results, 2,000 of them failures) arrives
// as fast as the stream can deliver it, then the node view with 1,024 nodes: first paint and
// scrolling from top to bottom.
//
// Frames are timed at the window's frame swap; the run card's and the waterfall's animations
// keep frames coming during a run, so a long gap between two swaps is a stall of the window.
// A frame counts as dropped for every 16.7 ms of a gap beyond the first.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include "app_setup.h"
#include "controllers/page_controller.h"
#include "demo_run.h"
#include "desktop_host.h"
#include "model/step_config.h"
#include "services/mock/mock_fennor_api.h"

Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using namespace velto;

namespace {

constexpr int kNodes = 1024;
constexpr int kFailures = 2000;

struct NodeListChooser : FileChooser {
    QCoro::Task<std::optional<ChosenFile>> chooseFile(QStringList) override {
        QByteArray list;
        for (int i = 0; i < kNodes; ++i) list += "10.20." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250 + 1) + "\n";
        co_return ChosenFile{"cluster-1024.txt", list, {}};
    }
    QCoro::Task<std::optional<QString>> choosePath() override { co_return std::nullopt; }
};

// The contract's mock whose run is made event by event while the stream is read.
// The run's first events (its start and the inventory of every node, which takes the
// generator about 60 ms to make) are made before the run, as the list was before; the test
// results are made as they are read.
struct StreamedRunApi : MockFennorApi {
    StreamedRunApi(int nodes, std::vector<ui::PlantedFault> faults)
        : m_run(ui::demoRunEventStream(nodes, std::move(faults))), m_next(m_run.begin()) {
        for (int i = 0; i < 2 && m_next != m_run.end(); ++i, ++m_next) m_made.push_back(std::move(*m_next));
    }
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t, std::string) override {
        calls.push_back("runValidationStream");
        for (ValidationEvent &event : m_made) {
            ++eventsDelivered;
            co_yield event;
        }
        m_made.clear();
        for (; m_next != m_run.end(); ++m_next) {
            ++eventsDelivered;
            co_yield *m_next;
        }
    }
    QCoro::Generator<ValidationEvent> m_run;
    QCoro::Generator<ValidationEvent>::iterator m_next;
    std::vector<ValidationEvent> m_made;
};

// Frame swap times, recorded on whichever thread renders.
struct FrameClock {
    std::mutex mutex;
    QElapsedTimer clock;
    std::vector<qint64> swaps;  // microseconds
    FrameClock() { clock.start(); }
    void swapped() {
        std::lock_guard<std::mutex> lock(mutex);
        swaps.push_back(clock.nsecsElapsed() / 1000);
    }
    qint64 now() { return clock.nsecsElapsed() / 1000; }
    struct Stats {
        int frames = 0;
        int dropped = 0;
        double longestMs = 0;
        double p99Ms = 0;
        int over50 = 0;
        std::vector<std::pair<double, double>> longGaps;  // (ends at ms, length ms)
    };
    Stats between(qint64 from, qint64 to) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> gaps;
        std::vector<qint64> ends;  // where each gap ends, microseconds after `from`
        qint64 last = from;
        Stats s;
        for (qint64 t : swaps) {
            if (t < from || t > to) continue;
            gaps.push_back((t - last) / 1000.0);
            ends.push_back(t - from);
            last = t;
            ++s.frames;
        }
        gaps.push_back((to - last) / 1000.0);
        ends.push_back(to - from);
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            const double g = gaps[i];
            s.longestMs = std::max(s.longestMs, g);
            if (g > 50) {
                ++s.over50;
                s.longGaps.emplace_back(ends[i] / 1000.0, g);
            }
            s.dropped += std::max(0, int(g / 16.7) - 1);
        }
        std::sort(gaps.begin(), gaps.end());
        s.p99Ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
        return s;
    }
};

long currentRssMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
    return 0;
}

// Where the resident memory is: /proc/self/smaps summed per mapped file (the libraries, the
// fonts), the heap, and anonymous mappings (the renderer's and the engine's own allocators).
void printMemoryBreakdown(const char *when) {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return;
    std::map<QByteArray, long> kib;  // name -> resident KiB
    QByteArray current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 5 && f[0].contains('-') && !line.endsWith(':')) {
            // A mapping's head line: range perms offset dev inode [path]
            QByteArray name = f.size() >= 6 ? f.mid(5).join(' ') : QByteArray("[anonymous]");
            if (name.startsWith('/')) name = name.mid(name.lastIndexOf('/') + 1);
            current = name;
        } else if (line.startsWith("Rss:")) {
            kib[current] += f.value(1).toLong();
        }
    }
    std::vector<std::pair<long, QByteArray>> sorted;
    long total = 0;
    for (const auto &[name, k] : kib) {
        sorted.emplace_back(k, name);
        total += k;
    }
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("resident memory %s: %ld MiB\n", when, total / 1024);
    for (std::size_t i = 0; i < sorted.size() && i < 14; ++i)
        std::printf("  %8.1f MiB  %s\n", sorted[i].first / 1024.0, sorted[i].second.constData());
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

bool spin(const std::function<bool()> &done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QObject *find(QQuickWindow *window, const char *name) { return window->findChild<QObject *>(QString::fromLatin1(name)); }

QQuickItem *findItem(QQuickItem *item, const QString &name) {
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItem(child, name)) return found;
    return nullptr;
}

void print(const char *what, const FrameClock::Stats &s, double seconds) {
    std::printf("%-28s %7.2f s  frames %5d (%.0f/s)  dropped %5d  longest %6.1f ms  p99 %6.1f ms  >50ms %d\n", what,
                seconds, s.frames, s.frames / std::max(seconds, 1e-9), s.dropped, s.longestMs, s.p99Ms, s.over50);
    if (!s.longGaps.empty()) {
        std::printf("  frames over 50 ms (ending at, length):");
        for (std::size_t i = 0; i < s.longGaps.size() && i < 12; ++i)
            std::printf(" %.0f/%.0f", s.longGaps[i].first, s.longGaps[i].second);
        std::printf(" ms\n");
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    ui::startOpenGLProbe(argc, argv);  // as the application starts
    QGuiApplication app(argc, argv);
    ui::configureApplication();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The run: every catalogue test on every node, failures spread over the nodes and tests.
    std::vector<ui::PlantedFault> faults;
    const std::vector<ReverseStep> &steps = reverseSteps();
    std::vector<std::string> tests;
    for (const ReverseStep &s : steps) tests.insert(tests.end(), s.tests.begin(), s.tests.end());
    for (int i = 0; i < kFailures; ++i)
        faults.push_back({(i * 7) % kNodes + 1, tests[std::size_t(i) % tests.size()], "planted failure " + std::to_string(i)});
    // The run's events are made one at a time as the stream is read, as a service's stream
    // delivers them: the benchmark holds no list of them (as a list they take about 65 MiB,
    // which would be the benchmark's memory and not the application's).
    auto mock = std::make_unique<StreamedRunApi>(kNodes, faults);
    MockFennorApi *api = mock.get();
    PageController page(std::make_unique<ApiProvider>(std::move(mock)));
    page.setActionDelay(std::chrono::milliseconds(0));
    NodeListChooser chooser;
    ui::DesktopHost host(&chooser);
    QQmlApplicationEngine engine;
    QQuickWindow *window = ui::loadMainWindow(engine, page, host);
    if (!window) return 1;
    std::printf("%s\n", qPrintable(ui::chooseRenderer()));  // the line start-up logged
    ui::showFixedWindow(window);

    FrameClock frames;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { frames.swapped(); }, Qt::DirectConnection);

    // Through the wizard to the dashboard.
    WizardController &wizard = page.wizard();
    wizard.chooseFile();
    if (!spin([&] { return wizard.hasDraft(); }, 10000)) return 2;
    wizard.uploadIp();
    if (!spin([&] { return wizard.wizardStep() == 1; }, 10000)) return 2;
    wizard.runDeploy();
    if (!spin([&] { return !wizard.showWizard(); }, 20000)) return 2;
    spin([] { return false; }, 500);  // settle

    const long rssBefore = peakRssMiB();
    printMemoryBreakdown("before the run");
    std::printf("test results %lld, failures %d\n", static_cast<long long>(catalogueTestCount() * kNodes), kFailures);
    const double cpuThread0 = cpuSeconds(RUSAGE_THREAD);
    const double cpuProcess0 = cpuSeconds(RUSAGE_SELF);
    const qint64 start = frames.now();
    page.tapAction(FlowAction::RunValidation);
    if (!spin([&] { return page.state(FlowAction::RunValidation) != ActionState::InProgress; }, 600000)) return 3;
    const qint64 end = frames.now();
    const double seconds = (end - start) / 1e6;
    const std::size_t eventCount = static_cast<std::size_t>(api->eventsDelivered);
    const double cpuThread = cpuSeconds(RUSAGE_THREAD) - cpuThread0;
    const double cpuProcess = cpuSeconds(RUSAGE_SELF) - cpuProcess0;
    print("run applied", frames.between(start, end), seconds);
    std::printf("  CPU during the run: window's thread %.2f s, whole process %.2f s (wall %.2f s)\n", cpuThread,
                cpuProcess, seconds);
    std::printf("  %zu events -> %.0f events/s; issues shown %zu; test results %zu; peak RSS %ld MiB (before the run %ld MiB)\n",
                eventCount, eventCount / seconds, page.issues().size(), page.testResults().size(), peakRssMiB(),
                rssBefore);

    // Scroll the issue list to its end, a page per frame.
    spin([] { return false; }, 300);
    if (auto *issues = qobject_cast<QQuickItem *>(findItem(window->contentItem(), "rightColumn"))) {
        const qint64 s0 = frames.now();
        const double total = issues->property("contentHeight").toDouble();
        for (double y = 0; y < total; y += issues->height()) {
            issues->setProperty("contentY", y + issues->property("originY").toDouble());
            spin([] { return false; }, 16);
        }
        const qint64 s1 = frames.now();
        print("issue list scrolled", frames.between(s0, s1), (s1 - s0) / 1e6);
    }

    // The node view: first paint, then scrolling the grid from top to bottom.
    QObject *nodeView = find(window, "nodeView");
    if (!nodeView) return 4;
    const qint64 open0 = frames.now();
    QMetaObject::invokeMethod(nodeView, "open");
    qint64 firstSwap = 0;
    spin([&] {
        std::lock_guard<std::mutex> lock(frames.mutex);
        for (qint64 t : frames.swaps)
            if (t > open0 && nodeView->property("opened").toBool()) {
                firstSwap = t;
                return true;
            }
        return false;
    }, 10000);
    std::printf("node view first paint        %7.1f ms after open (1,024 cells)\n", (firstSwap - open0) / 1000.0);
    spin([] { return false; }, 500);
    auto *grid = window->findChild<QQuickItem *>(QStringLiteral("nodeGrid"));
    if (grid) {
        const double total = grid->property("contentHeight").toDouble() - grid->height();
        const qint64 s0 = frames.now();
        for (double y = 0; y <= total; y += 8) {
            grid->setProperty("contentY", y);
            spin([] { return false; }, 16);
        }
        const qint64 s1 = frames.now();
        print("node grid scrolled (8 px/frame)", frames.between(s0, s1), (s1 - s0) / 1e6);
        // The failed filter and back, as an operator narrows the grid.
        const qint64 f0 = frames.now();
        page.run().nodeModel()->setVerdictFilter("failed");
        spin([] { return false; }, 200);
        page.run().nodeModel()->setVerdictFilter("all");
        spin([] { return false; }, 200);
        const qint64 f1 = frames.now();
        print("node filter failed -> all", frames.between(f0, f1), (f1 - f0) / 1e6);
    }
    std::printf("peak RSS %ld MiB\n", peakRssMiB());
    page.shutDown();
    return 0;
}
