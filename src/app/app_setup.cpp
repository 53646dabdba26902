#include "app_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/qqmlextensionplugin.h>
#include <cerrno>
#include <optional>
#include <utility>

#include "controllers/page_controller.h"
#include "desktop_host.h"

// The controllers' module (VeltoFennor.Core) is a static plugin: every program that loads the
// main window goes through this file, so the import stands here once.
Q_IMPORT_QML_PLUGIN(VeltoFennor_CorePlugin)

namespace velto::ui {

namespace {
QString g_fontFamily;

bool backendAsked() {
    return !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
}

// The OpenGL check running in a child process (startOpenGLProbe), until chooseRenderer reads it.
struct ChildProbe {
    pid_t pid = -1;
    int fd = -1;
};
ChildProbe g_childProbe;

// The child's answer: "1" and the GL_RENDERER, or "0" without OpenGL; nothing when the child
// failed, crashed or did not answer within 10 s (then it is killed).
std::optional<OpenGLProbe> collectChildProbe() {
    const ChildProbe child = std::exchange(g_childProbe, ChildProbe{});
    if (child.pid < 0) return std::nullopt;
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    bool ended = false;
    while (!ended && clock.elapsed() < 10000) {
        pollfd p{child.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(10000 - clock.elapsed()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ended = true;
        else answer.append(buffer, n);
    }
    ::close(child.fd);
    if (!ended) ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.isEmpty()) return std::nullopt;
    return OpenGLProbe{answer.at(0) == '1', QString::fromUtf8(answer.mid(1))};
}
}  // namespace

void startOpenGLProbe(int argc, char **argv) {
    if (g_childProbe.pid >= 0 || backendAsked()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        ::close(fds[0]);
        int childArgc = argc;
        QGuiApplication app(childArgc, argv);
        const OpenGLProbe probe = probeOpenGL();
        const QByteArray answer = (probe.available ? "1" : "0") + probe.renderer.toUtf8();
        const ssize_t written = ::write(fds[1], answer.constData(), size_t(answer.size()));
        ::_exit(written == answer.size() ? 0 : 1);  // no destructors: the child only answers
    }
    ::close(fds[1]);
    g_childProbe = ChildProbe{pid, fds[0]};
}

OpenGLProbe probeOpenGL() {
    OpenGLProbe probe;
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return probe;
    const auto *text = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    probe.available = true;
    probe.renderer = QString::fromLatin1(text ? text : "");
    context.doneCurrent();
    return probe;
}

bool rendererRunsOnCpu(const QString &glRenderer) {
    // Names of rasterisers, not of the compiler: a GPU driver's GL_RENDERER may name LLVM too
    // ("AMD PITCAIRN (DRM 2.50.0, ..., LLVM 6.0.1)").
    static const char *const kCpuRasterisers[] = {"llvmpipe", "softpipe", "Software Rasterizer",
                                                  "Microsoft Basic Render Driver", "GDI Generic"};
    for (const char *name : kCpuRasterisers)
        if (glRenderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    return false;
}

bool softwareRendererFits(const OpenGLProbe &probe) {
    return !probe.available || rendererRunsOnCpu(probe.renderer);
}

QString chooseRenderer() {
    static QString chosen;
    if (!chosen.isEmpty()) return chosen;
    if (backendAsked()) {
        chosen = QStringLiteral("Renderer: as asked by the environment (QT_QUICK_BACKEND=%1, QSG_RHI_BACKEND=%2)")
                     .arg(qEnvironmentVariable("QT_QUICK_BACKEND"), qEnvironmentVariable("QSG_RHI_BACKEND"));
    } else {
        const bool inChild = g_childProbe.pid >= 0;
        const std::optional<OpenGLProbe> answered = inChild ? collectChildProbe() : probeOpenGL();
        // A check that crashed or hung would do the same in the window: no OpenGL then.
        const OpenGLProbe probe = answered.value_or(OpenGLProbe{});
        const QString found = probe.available ? QStringLiteral("OpenGL renderer \"%1\"").arg(probe.renderer)
                                              : QStringLiteral("no OpenGL");
        if (softwareRendererFits(probe)) {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            chosen = QStringLiteral("Renderer: Qt Quick software renderer (%1 draws on the CPU)").arg(found);
            if (!probe.available)
                chosen = answered ? QStringLiteral("Renderer: Qt Quick software renderer (no OpenGL)")
                                  : QStringLiteral("Renderer: Qt Quick software renderer (the OpenGL check gave no answer)");
        } else {
            chosen = QStringLiteral("Renderer: the GPU through Qt Quick's default (%1)").arg(found);
        }
    }
    qInfo().noquote() << chosen;
    return chosen;
}

void configureApplication() {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.ttf")}, QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0) {
            qWarning().noquote() << "Could not load font" << path;
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (path.contains(QLatin1String("PlusJakartaSans")) && !families.isEmpty() && g_fontFamily.isEmpty())
            g_fontFamily = families.first();
    }
    if (!g_fontFamily.isEmpty()) {
        QFont font(g_fontFamily);
        QGuiApplication::setFont(font);
    }
}

QString applicationFontFamily() { return g_fontFamily; }

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PageController &page, DesktopHost &host) {
    // As late as it can be: a check in a child process (startOpenGLProbe) runs meanwhile.
    chooseRenderer();
    page.setHost(&host);
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(&page)},
                                 {QStringLiteral("host"), QVariant::fromValue(&host)}});
    engine.load(QUrl(QStringLiteral("qrc:/VeltoFennor/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) return nullptr;
    return window;
}

void showFixedWindow(QQuickWindow *window) {
    const QSize size = window->size();
    window->setMinimumSize(size);
    window->setMaximumSize(size);
    window->show();
    window->requestActivate();
}

}  // namespace velto::ui
