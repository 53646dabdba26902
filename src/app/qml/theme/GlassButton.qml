import QtQuick
import QtQuick.Layouts

// Pill button. Enabled only when it has a tap action; only an enabled button shows the
// hovered look (filled with the accent, white content) and the click cursor.
Item {
    id: button
    property string label: ""
    property var tapAction: null      // a function; none means disabled
    property string icon: ""          // icon font glyph name
    property color accentColor: LGTheme.ink
    property bool expand: false

    readonly property bool actionEnabled: typeof tapAction === "function"
    readonly property bool hovered: actionEnabled && mouse.containsMouse
    readonly property color fillColour: hovered ? accentColor
                                                : LGTheme.withOpacity(accentColor, actionEnabled ? 0.10 : 0.06)
    readonly property color borderColour: hovered ? accentColor
                                                  : LGTheme.withOpacity(accentColor, actionEnabled ? 0.20 : 0.10)
    readonly property color contentColour: hovered ? LGTheme.paper
                                                   : (actionEnabled ? LGTheme.buttonText : LGTheme.buttonTextDisabled)
    readonly property color iconColour: hovered ? LGTheme.paper
                                                : (actionEnabled ? LGTheme.buttonIconEnabled : LGTheme.buttonTextDisabled)
    readonly property int cursorShape: actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor

    Layout.fillWidth: expand
    width: expand && parent ? parent.width : implicitWidth
    implicitWidth: content.implicitWidth + 40
    implicitHeight: content.implicitHeight + 18

    Rectangle {
        id: background
        anchors.fill: parent
        radius: height / 2
        color: button.fillColour
        border.width: 1
        border.color: button.borderColour
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
        Behavior on border.color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: button.icon.length > 0 ? 8 : 0
        Text {
            visible: button.icon.length > 0
            text: button.icon
            font.family: LGTheme.iconFontFamily
            font.pixelSize: LGTheme.fontTitle
            color: button.iconColour
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.label
            font.pixelSize: LGTheme.fontBody
            font.weight: Font.Medium
            font.letterSpacing: 0.3
            color: button.contentColour
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.cursorShape
        onClicked: if (button.actionEnabled) button.tapAction()
    }
}
