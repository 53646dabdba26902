import QtQuick
import VeltoFennor

// The step's error in red, wrapped to the card's width.
Text {
    objectName: "wizardError"
    wrapMode: Text.Wrap
    font.pixelSize: LGTheme.fontBody
    color: LGTheme.danger
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
}
