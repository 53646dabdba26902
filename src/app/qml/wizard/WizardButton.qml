import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VeltoFennor

// The wizard's full-width pill, 44 high. Enabled with a tap action and not busy: black (dark
// grey under the pointer) with white text; otherwise light grey with grey text. Busy, it shows
// a small white spinner instead of its label. Space and Return press it from the keyboard.
Item {
    id: button
    property string label: ""
    property var tapAction: null
    property bool busy: false
    property string icon: ""

    readonly property bool actionEnabled: typeof tapAction === "function" && !busy
    readonly property bool hovered: mouse.containsMouse
    readonly property color fillColour: actionEnabled ? (hovered ? LGTheme.inkHover : LGTheme.ink) : LGTheme.divider
    readonly property color textColour: actionEnabled ? LGTheme.paper : LGTheme.textMuted

    implicitHeight: 44
    implicitWidth: 200
    activeFocusOnTab: actionEnabled

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: press()

    function press() { if (actionEnabled) tapAction() }

    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()
    Keys.onSpacePressed: press()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: button.fillColour
        border.width: button.activeFocus ? 2 : 0
        border.color: LGTheme.accentViolet
        Behavior on color { ColorAnimation { duration: 150 } }
    }

    BusyIndicator {
        objectName: "buttonSpinner"
        anchors.centerIn: parent
        width: 22
        height: 22
        running: button.busy
        visible: button.busy
        Material.accent: LGTheme.paper
    }

    Row {
        anchors.centerIn: parent
        spacing: 8
        visible: !button.busy
        Text {
            visible: button.icon.length > 0
            text: button.icon
            font.family: LGTheme.iconFontFamily
            font.pixelSize: LGTheme.fontTitle
            color: button.textColour
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.label
            font.pixelSize: LGTheme.fontLabel
            font.weight: Font.Medium
            color: button.textColour
            anchors.verticalCenter: parent.verticalCenter
            Behavior on color { ColorAnimation { duration: 150 } }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.press()
    }
}
