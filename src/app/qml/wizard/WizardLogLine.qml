import QtQuick
import VeltoFennor

// One result line of a deploy or start: a check mark for a good line, a red error icon else.
Row {
    id: line
    property string text: ""
    property bool good: false
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        objectName: line.good ? "logIconGood" : "logIconBad"
        text: line.good ? "check_circle" : "error"
        font.family: LGTheme.iconFontFamily
        font.pixelSize: LGTheme.fontSubtitle
        color: line.good ? LGTheme.textPrimary : LGTheme.danger
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        text: line.text
        font.family: LGTheme.monoFontFamily
        font.pixelSize: LGTheme.fontSmall
        color: LGTheme.textPrimary
        anchors.verticalCenter: parent.verticalCenter
    }
}
