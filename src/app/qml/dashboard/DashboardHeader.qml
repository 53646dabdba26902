import QtQuick
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// Logo, title block and chips: one row from 600 of width on; below that the chips move under
// the title.
Item {
    id: header
    required property PageController controller
    readonly property bool wide: width >= 600
    signal nodeViewRequested()

    implicitHeight: wide ? Math.max(titleRow.height, chips.height) : titleRow.height + 12 + chips.height
    height: implicitHeight

    Row {
        id: titleRow
        spacing: 12
        width: header.wide ? header.width - chips.width - 12 : header.width

        Image {
            objectName: "logo"
            source: "qrc:/VeltoFennor/assets/velto_logo.png"
            width: 38
            height: 38
            sourceSize: Qt.size(76, 76)
            anchors.verticalCenter: parent.verticalCenter
        }

        Column {
            id: titleBlock
            anchors.verticalCenter: parent.verticalCenter
            width: titleRow.width - 50
            Row {
                id: titleLine
                spacing: 8
                Text {
                    objectName: "title"
                    text: "Velto Fennor"
                    font.pixelSize: LGTheme.fontHeadline
                    font.bold: true
                    color: LGTheme.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    radius: LGTheme.radiusTiny
                    color: LGTheme.withOpacity(LGTheme.ink, 0.12)
                    implicitWidth: badge.implicitWidth + 10
                    implicitHeight: badge.implicitHeight + 4
                    Text {
                        id: badge
                        objectName: "versionBadge"
                        anchors.centerIn: parent
                        text: "v0.0.0-dev.2"
                        font.pixelSize: LGTheme.fontCaption
                        font.weight: Font.Medium
                        color: LGTheme.ink
                    }
                }
            }
            Text {
                id: subtitle
                text: "GPU Cluster Validation & Orchestration"
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textSecondary
                width: parent.width
                elide: Text.ElideRight
            }
        }
    }

    Flow {
        id: chips
        objectName: "headerChips"
        spacing: 8
        x: header.wide ? header.width - width : 0
        y: header.wide ? (header.height - height) / 2 : titleRow.height + 12
        // In the one-row form the chips take what the title block leaves them (a long session id
        // wraps the chips rather than the title).
        readonly property real titleNeeds: 50 + Math.max(titleLine.implicitWidth, subtitle.implicitWidth) + 12
        width: header.wide ? Math.max(0, Math.min(implicitChipsWidth, header.width - titleNeeds)) : header.width
        readonly property real implicitChipsWidth: sessionChip.implicitWidth + nodesButton.implicitWidth + spacing

        GlassChip {
            id: sessionChip
            objectName: "sessionChip"
            text: "Session: " + header.controller.workflow.sessionId
        }
        GlassButton {
            id: nodesButton
            objectName: "nodeViewButton"
            icon: "grid_view"
            label: "Nodes"
            height: sessionChip.height + 6
            tapAction: function() { header.nodeViewRequested() }
            Accessible.role: Accessible.Button
            Accessible.name: "Open the node view"
        }
    }
}
