import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The issue panel's head: the report control, the support button and the heading.
Column {
    id: top
    required property PrototypePageState pageState
    spacing: 12

    ReportControl {
        width: top.width
        pageState: top.pageState
    }

    Rectangle {
        id: support
        objectName: "supportButton"
        readonly property bool actionEnabled: true
        readonly property string text: "Contact Velto Tech Support"
        width: top.width
        height: 44
        radius: 22
        color: "#000000"
        Row {
            anchors.centerIn: parent
            spacing: 8
            Text {
                text: "support_agent"
                font.family: LGTheme.iconFontFamily
                font.pixelSize: 18
                color: "#FFFFFF"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: support.text
                font.pixelSize: 14
                font.weight: Font.Medium
                color: "#FFFFFF"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: top.pageState.tapAction(5)
        }
        Accessible.role: Accessible.Button
        Accessible.name: text
        activeFocusOnTab: true
        border.width: activeFocus ? 2 : 0
        border.color: "#FFB800"
        Keys.onReturnPressed: top.pageState.tapAction(5)
        Keys.onSpacePressed: top.pageState.tapAction(5)
    }

    Text {
        text: "Issues"
        font.pixelSize: 16
        font.weight: Font.Medium
        color: "#000000"
        topPadding: 4
    }
}
