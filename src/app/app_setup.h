#pragma once

#include <QString>

class QGuiApplication;
class QQmlApplicationEngine;
class QQuickWindow;

namespace velto {
class PageController;
}
namespace velto::ui {
class DesktopHost;
}

namespace velto::ui {

// Fonts, locale (en-US) and the Material style; call once before any QML is loaded.
void configureApplication();

// What the start-up check of OpenGL found: whether a context could be made and its GL_RENDERER.
struct OpenGLProbe {
    bool available = false;
    QString renderer;
};

// Makes one offscreen OpenGL context and reads its GL_RENDERER (nothing when none can be made).
OpenGLProbe probeOpenGL();

// Starts probeOpenGL in a child process (fork), for chooseRenderer to read. Call it first thing
// in main, before the QGuiApplication is made, while the process has a single thread. Loading
// OpenGL maps its driver into the process for good: on the CPU that is an LLVM compiler and a
// rasteriser, about 50 MiB resident that a software-rendered window never uses; in a child it
// goes when the child ends (and a driver that crashes takes only the child). Does nothing when
// a backend is asked for in the environment.
void startOpenGLProbe(int argc, char **argv);

// True when a GL_RENDERER names a rasteriser that runs on the CPU (Mesa's llvmpipe and softpipe,
// the "Software Rasterizer", Windows' basic render driver): a GPU's name is false.
bool rendererRunsOnCpu(const QString &glRenderer);

// True when Qt Quick's own software renderer is the better choice: no OpenGL at all, or OpenGL
// drawn on the CPU (there it draws the dashboard about twice as fast in half the memory).
bool softwareRendererFits(const OpenGLProbe &probe);

// Chooses Qt Quick's renderer before the first window: unless QT_QUICK_BACKEND or
// QSG_RHI_BACKEND asks for one, OpenGL is probed once (the child's answer of startOpenGLProbe
// when it was started, in this process otherwise; a child without an answer counts as no
// OpenGL) and, where softwareRendererFits, the
// software backend is set. Logs the choice once (qInfo) and returns that line; later calls
// return the same line without probing again.
QString chooseRenderer();

// The family name under which the bundled application font was registered.
QString applicationFontFamily();

// Loads the main window with the page and the host handed to its required properties. The
// window (Main.qml) sizes itself for the wizard's first step and follows the wizard: a fixed
// 480-wide window as high as the step needs, then, when the wizard is done, a resizable 844 by
// 825 window centred on the screen under the pointer while the dashboard is revealed. Null when
// loading failed. Chooses the renderer first (chooseRenderer).
QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PageController &page, DesktopHost &host);

// Fixes the window's size (equal minimum and maximum), shows it and gives it the focus.
void showFixedWindow(QQuickWindow *window);

// The dashboard's window size (Main.qml's dashboardSize).
inline constexpr int kDashboardWidth = 844;
inline constexpr int kDashboardHeight = 825;

}  // namespace velto::ui
