#include "app_setup.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <QCursor>
#include <QPointer>
#include <QScreen>

#include "controllers/prototype_page_state.h"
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
    qmlRegisterUncreatableType<PrototypePageState>(uri, 1, 0, "PrototypePageState", reason);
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
}

namespace {

void fixSize(QQuickWindow *window, QSize size) {
    window->setMinimumSize(size);
    window->setMaximumSize(size);
    window->resize(size);
}

// The window manager's side of the wizard's sizing and of its transition to the dashboard.
void followWizard(QQuickWindow *window, WizardController *wizard) {
    QPointer<QQuickWindow> win(window);
    QObject::connect(wizard, &WizardController::windowHeightChanged, window, [win, wizard] {
        if (!win || wizard->wizardTransitioning() || !wizard->showWizard()) return;
        fixSize(win, QSize(int(WizardController::kWindowWidth), int(wizard->windowHeight())));
    });
    QObject::connect(wizard, &WizardController::transitionRequested, window, [win] {
        if (!win) return;
        // Resizable, the dashboard's size, centred in the visible area of the screen under the
        // pointer (the primary screen when none holds it); then the reveal animation.
        win->setMinimumSize(QSize(0, 0));
        win->setMaximumSize(QSize((1 << 24) - 1, (1 << 24) - 1));
        win->resize(kDashboardWidth, kDashboardHeight);
        QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            win->setPosition(area.x() + (area.width() - kDashboardWidth) / 2,
                             area.y() + (area.height() - kDashboardHeight) / 2);
        }
        QMetaObject::invokeMethod(win, "startDashboardReveal");
    });
}

}  // namespace

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PrototypePageState &page, DesktopHost &host) {
    registerControllerTypes();
    page.setHost(&host);
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("pageState"), QVariant::fromValue(&page)},
                                 {QStringLiteral("host"), QVariant::fromValue(&host)}});
    engine.load(QUrl(QStringLiteral("qrc:/VeltoFennor/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) return nullptr;
    followWizard(window, &page.wizard());
    // The page's first sizing: the upload step, no file, SSH section closed.
    page.wizard().resizeWizardWindow();
    fixSize(window, QSize(int(WizardController::kWindowWidth), int(page.wizard().windowHeight())));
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
