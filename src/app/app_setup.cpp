#include "app_setup.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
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

void registerControllerTypes() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    const char *uri = "VeltoFennor.Core";
    const QString reason = QStringLiteral("owned by the page of the application");
    qmlRegisterUncreatableType<PrototypePageState>(uri, 1, 0, "PrototypePageState", reason);
    qmlRegisterUncreatableType<WorkflowController>(uri, 1, 0, "WorkflowController", reason);
    qmlRegisterUncreatableType<NodeListController>(uri, 1, 0, "NodeListController", reason);
    qmlRegisterUncreatableType<AgentsController>(uri, 1, 0, "AgentsController", reason);
    qmlRegisterUncreatableType<RunController>(uri, 1, 0, "RunController", reason);
    qmlRegisterUncreatableType<ReportController>(uri, 1, 0, "ReportController", reason);
    qmlRegisterUncreatableType<WizardController>(uri, 1, 0, "WizardController", reason);
}

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PrototypePageState &page) {
    registerControllerTypes();
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("pageState"), QVariant::fromValue(&page)}});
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
