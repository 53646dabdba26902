#pragma once

#include <QString>

class QGuiApplication;
class QQmlApplicationEngine;
class QQuickWindow;

namespace velto {
class PrototypePageState;
}

namespace velto::ui {

// Fonts, locale (en-US) and the Material style; call once before any QML is loaded.
void configureApplication();

// The family name under which the bundled application font was registered.
QString applicationFontFamily();

// Registers the page and its controllers as uncreatable types of the module VeltoFennor.Core
// (once per process), so that views declare typed properties for them.
void registerControllerTypes();

// Loads the main window with the page handed to its required property "pageState"; null when
// loading failed.
QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, PrototypePageState &page);

// Fixes the window's size (equal minimum and maximum), shows it and gives it the focus.
void showFixedWindow(QQuickWindow *window);

}  // namespace velto::ui
