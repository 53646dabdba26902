#include "app_setup.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "controllers/page_controller.h"
#include "desktop_host.h"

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
    qmlRegisterUncreatableType<PageController>(uri, 1, 0, "PageController", reason);
    qmlRegisterUncreatableType<WorkflowController>(uri, 1, 0, "WorkflowController", reason);
    qmlRegisterUncreatableType<NodeListController>(uri, 1, 0, "NodeListController", reason);
    qmlRegisterUncreatableType<AgentsController>(uri, 1, 0, "AgentsController", reason);
    qmlRegisterUncreatableType<RunController>(uri, 1, 0, "RunController", reason);
    qmlRegisterUncreatableType<IssueListModel>(uri, 1, 0, "IssueListModel", reason);
    qmlRegisterUncreatableType<NodeGridModel>(uri, 1, 0, "NodeGridModel", reason);
    qmlRegisterUncreatableType<ReportController>(uri, 1, 0, "ReportController", reason);
    qmlRegisterUncreatableType<WizardController>(uri, 1, 0, "WizardController", reason);
    qmlRegisterUncreatableType<SchedulerController>(uri, 1, 0, "SchedulerController", reason);
    qmlRegisterUncreatableType<NodeListDialog>(uri, 1, 0, "NodeListDialog", reason);
    qmlRegisterUncreatableType<DesktopHost>(uri, 1, 0, "DesktopHost", reason);
    // The workflow's actions and their states, by name: Actions.RunValidation, Actions.InProgress.
    qmlRegisterUncreatableMetaObject(velto::staticMetaObject, uri, 1, 0, "Actions", reason);
}

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PageController &page, DesktopHost &host) {
    registerControllerTypes();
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
