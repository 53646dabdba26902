/*
 * Starts the desktop application. It raises the open file limit and starts the OpenGL probe, then
 * creates the Qt application, builds the page controller over the environment's provider and a
 * desktop host, loads the main window and runs the event loop. A window that fails to load ends
 * with status 1, and the page is shut down after the loop returns.
 */
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include "model/process_limits.h"

#include "controllers/page_controller.h"
#include "app_setup.h"
#include "demo_api.h"
#include "desktop_host.h"

Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

int main(int argc, char *argv[]) {
    velto::raiseOpenFileLimit();
    velto::ui::startOpenGLProbe(argc, argv);  // before any thread: it forks
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velto Fennor"));
    velto::ui::configureApplication();

    int rc = 1;
    {
        // Locals end in reverse order, so the engine declared below goes before page and host, and
        // the block ends all three before app.
        velto::PageController page(velto::ui::providerFromEnvironment());
        velto::ui::DesktopHost host;

        QQmlApplicationEngine engine;
        QQuickWindow *window = velto::ui::loadMainWindow(engine, page, host);
        if (!window) return 1;
        velto::ui::showFixedWindow(window);
        rc = QGuiApplication::exec();
        // Runs after the event loop has ended, while page, host and engine still exist.
        page.shutDown();
    }
    return rc;
}
