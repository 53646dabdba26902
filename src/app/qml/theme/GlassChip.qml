import QtQuick

// Pill with a faint border and monospaced text; an accent colours border (30 %) and text (90 %).
Rectangle {
    id: chip
    property string text: ""
    property var accentColor: undefined

    readonly property color borderColour: accentColor === undefined ? LGTheme.withOpacity(LGTheme.chipBorder, 0.15)
                                                                   : LGTheme.withOpacity(accentColor, 0.3)
    readonly property color textColour: accentColor === undefined ? LGTheme.textPrimary
                                                                  : LGTheme.withOpacity(accentColor, 0.9)
    radius: LGTheme.radiusChip
    color: "transparent"
    border.width: 1
    border.color: borderColour
    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 10

    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        color: chip.textColour
        font.family: LGTheme.monoFontFamily
        font.pixelSize: LGTheme.fontCaption
        font.weight: Font.Medium
    }
}
