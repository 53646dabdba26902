#include "app_setup.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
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
