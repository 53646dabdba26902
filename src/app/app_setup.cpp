#include "app_setup.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include "controllers/prototype_page_state.h"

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

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PrototypePageState &page) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.rootContext()->setContextProperty(QStringLiteral("pageState"), &page);
    engine.load(QUrl(QStringLiteral("qrc:/VeltoFennor/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;
    return qobject_cast<QQuickWindow *>(engine.rootObjects().first());
}

void showFixedWindow(QQuickWindow *window) {
    const QSize size = window->size();
    window->setMinimumSize(size);
    window->setMaximumSize(size);
    window->show();
    window->requestActivate();
}

}  // namespace velto::ui
