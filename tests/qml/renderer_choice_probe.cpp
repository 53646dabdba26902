// Helper of renderer_choice_test: chooses the renderer as the application does at start-up, shows
// one Qt Quick window and prints the chosen line, the graphics API the window draws with and
// whether an OpenGL driver is mapped into this process.
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <cstdio>

#include "app_setup.h"

int main(int argc, char *argv[]) {
    velto::ui::startOpenGLProbe(argc, argv);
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
    // Whether an OpenGL driver of Mesa is mapped into this process.
    QFile maps(QStringLiteral("/proc/self/maps"));
    const bool driverMapped = maps.open(QIODevice::ReadOnly) && maps.readAll().contains("_dri.so");
    std::printf("%s\napi %d\ndriver mapped %d\n", qPrintable(chosen), api, int(driverMapped));
    return api >= 0 ? 0 : 1;
}
