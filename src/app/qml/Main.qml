import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VeltoFennor

// The one window. Its first size is the wizard's; it cannot be resized by the operator.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Velto Fennor"
    width: 480
    height: 380
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    visible: false
    color: "transparent"

    Material.theme: Material.Light
    Material.accent: LGTheme.accent
    Material.primary: LGTheme.accent
    Material.foreground: LGTheme.textSecondary
    Material.background: "transparent"
    font.family: LGTheme.fontFamily

    LGThemeScope {
        anchors.fill: parent

        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: LGTheme.bgGradientColors[0] }
                GradientStop { position: 0.5; color: LGTheme.bgGradientColors[1] }
                GradientStop { position: 1.0; color: LGTheme.bgGradientColors[2] }
            }
        }

        PrototypePage {
            anchors.fill: parent
        }
    }
}
