#include "app_setup.h"

#include <QDirIterator>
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

#include "controllers/page_controller.h"
#include "desktop_host.h"

// The controllers' module (VeltoFennor.Core) is a static plugin: every program that loads the
// main window goes through this file, so the import stands here once.
Q_IMPORT_QML_PLUGIN(VeltoFennor_CorePlugin)

namespace velto::ui {

namespace {
QString g_fontFamily;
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
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
        chosen = QStringLiteral("Renderer: as asked by the environment (QT_QUICK_BACKEND=%1, QSG_RHI_BACKEND=%2)")
                     .arg(qEnvironmentVariable("QT_QUICK_BACKEND"), qEnvironmentVariable("QSG_RHI_BACKEND"));
    } else {
        const OpenGLProbe probe = probeOpenGL();
        const QString found = probe.available ? QStringLiteral("OpenGL renderer \"%1\"").arg(probe.renderer)
                                              : QStringLiteral("no OpenGL");
        if (softwareRendererFits(probe)) {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            chosen = QStringLiteral("Renderer: Qt Quick software renderer (%1 draws on the CPU)").arg(found);
            if (!probe.available) chosen = QStringLiteral("Renderer: Qt Quick software renderer (no OpenGL)");
        } else {
            chosen = QStringLiteral("Renderer: the GPU through Qt Quick's default (%1)").arg(found);
        }
    }
    qInfo().noquote() << chosen;
    return chosen;
}

void configureApplication() {
    chooseRenderer();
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
