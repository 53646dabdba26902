import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The issue panel's head: the report control, the support button and the heading.
Column {
    id: top
    required property PageController controller
    spacing: 12

    ReportControl {
        width: top.width
        controller: top.controller
    }

    Rectangle {
        id: support
        objectName: "supportButton"
        readonly property bool actionEnabled: true
        readonly property string text: "Contact Velto Tech Support"
        width: top.width
        height: 44
        radius: LGTheme.radiusPill
        color: LGTheme.ink
        Row {
            anchors.centerIn: parent
            spacing: 8
            Text {
                text: "support_agent"
                font.family: LGTheme.iconFontFamily
                font.pixelSize: LGTheme.fontTitle
                color: LGTheme.paper
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: support.text
                font.pixelSize: LGTheme.fontLabel
                font.weight: Font.Medium
                color: LGTheme.paper
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: top.controller.tapAction(Actions.ContactSupport)
        }
        Accessible.role: Accessible.Button
        Accessible.name: text
        activeFocusOnTab: true
        border.width: activeFocus ? 2 : 0
        border.color: LGTheme.warning
        Keys.onReturnPressed: top.controller.tapAction(Actions.ContactSupport)
        Keys.onSpacePressed: top.controller.tapAction(Actions.ContactSupport)
    }

    Text {
        text: "Issues"
        font.pixelSize: LGTheme.fontSubtitle
        font.weight: Font.Medium
        color: LGTheme.ink
        topPadding: 4
    }
}
