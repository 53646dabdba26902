import QtQuick
import VeltoFennor

// A two-faced button, 44 high: the front is one pill, the back two control buttons. It turns
// about its horizontal middle axis over 400 ms when `flipped` changes; the face changes half-way.
Item {
    id: flip
    property string label: ""
    property bool failed: false
    property bool frontActive: false
    property bool flipped: false
    property bool paused: false
    signal frontTapped()
    signal pauseTapped()
    signal stopTapped()

    // 0: front, 1: back.
    property real turn: flipped ? 1 : 0
    Behavior on turn { NumberAnimation { duration: 400; easing.type: Easing.InOutQuad } }
    readonly property bool backShown: turn >= 0.5

    implicitHeight: 44
    height: 44

    transform: Rotation {
        origin.x: flip.width / 2
        origin.y: flip.height / 2
        axis { x: 1; y: 0; z: 0 }
        angle: (flip.turn < 0.5 ? flip.turn : 1 - flip.turn) * 180
    }

    Rectangle {
        id: front
        objectName: "flipFront"
        visible: !flip.backShown
        anchors.fill: parent
        radius: height / 2
        color: flip.failed ? LGTheme.failure : flip.frontActive ? LGTheme.ink : LGTheme.withOpacity(LGTheme.ink, 0.3)
        readonly property string text: flip.label
        readonly property bool actionEnabled: flip.frontActive
        Text {
            anchors.centerIn: parent
            text: flip.label
            color: LGTheme.paper
            font.pixelSize: LGTheme.fontLabel
            font.weight: Font.Medium
        }
        MouseArea {
            anchors.fill: parent
            enabled: flip.frontActive && !flip.backShown
            cursorShape: flip.frontActive ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: flip.frontTapped()
        }
        Accessible.role: Accessible.Button
        Accessible.name: flip.label
        activeFocusOnTab: !flip.backShown
        border.width: activeFocus ? 2 : 0
        border.color: LGTheme.warning
        Keys.onReturnPressed: if (flip.frontActive) flip.frontTapped()
        Keys.onSpacePressed: if (flip.frontActive) flip.frontTapped()
    }

    Row {
        id: back
        visible: flip.backShown
        anchors.fill: parent
        spacing: 12
        ControlButton {
            objectName: "pauseButton"
            width: (back.width - back.spacing) / 2
            icon: flip.paused ? "play_arrow" : "pause"
            text: flip.paused ? "Resume" : "Pause"
            onTapped: flip.pauseTapped()
        }
        ControlButton {
            objectName: "stopButton"
            width: (back.width - back.spacing) / 2
            icon: "stop"
            text: "Stop"
            onTapped: flip.stopTapped()
        }
    }

    component ControlButton: Rectangle {
        id: control
        property string icon: ""
        property string text: ""
        readonly property bool actionEnabled: true
        signal tapped()
        height: 44
        radius: LGTheme.radiusPill
        color: LGTheme.paper
        border.width: activeFocus ? 2 : 1
        border.color: activeFocus ? LGTheme.warning : LGTheme.outline
        activeFocusOnTab: flip.backShown
        Keys.onReturnPressed: control.tapped()
        Keys.onSpacePressed: control.tapped()
        Row {
            anchors.centerIn: parent
            spacing: 6
            Text {
                text: control.icon
                font.family: LGTheme.iconFontFamily
                font.pixelSize: LGTheme.fontTitle
                color: LGTheme.textStrong
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: control.text
                font.pixelSize: LGTheme.fontLabel
                font.weight: Font.Medium
                color: LGTheme.textStrong
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: control.tapped()
        }
        Accessible.role: Accessible.Button
        Accessible.name: control.text
    }
}
