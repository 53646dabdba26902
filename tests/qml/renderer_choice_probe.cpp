// Helper of renderer_choice_test: chooses the renderer as the application does at start-up, shows
// one Qt Quick window and prints the chosen line and the graphics API the window draws with.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <cstdio>

#include "app_setup.h"

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    const QString chosen = velto::ui::chooseRenderer();
    QQuickWindow window;
    window.resize(64, 64);
    int api = -1;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &app, [&] {
        if (api >= 0) return;
        api = int(window.rendererInterface()->graphicsApi());
        QGuiApplication::quit();
    });
    QTimer::singleShot(20000, &app, &QGuiApplication::quit);
    window.show();
    QGuiApplication::exec();
    std::printf("%s\napi %d\n", qPrintable(chosen), api);
    return api >= 0 ? 0 : 1;
}
