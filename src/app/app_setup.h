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

// The family name under which the bundled application font was registered.
QString applicationFontFamily();

// Loads the main window with the page and the host handed to its required properties. The
// window (Main.qml) sizes itself for the wizard's first step and follows the wizard: a fixed
// 480-wide window as high as the step needs, then, when the wizard is done, a resizable 844 by
// 825 window centred on the screen under the pointer while the dashboard is revealed. Null when
// loading failed.
QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PageController &page, DesktopHost &host);

// Fixes the window's size (equal minimum and maximum), shows it and gives it the focus.
void showFixedWindow(QQuickWindow *window);

// The dashboard's window size (Main.qml's dashboardSize).
inline constexpr int kDashboardWidth = 844;
inline constexpr int kDashboardHeight = 825;

}  // namespace velto::ui
