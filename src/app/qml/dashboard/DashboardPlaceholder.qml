import QtQuick
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// Where the dashboard will be: its header (fading and sliding in with the reveal) and the
// workflow's "IP List" field, which opens the node list dialog.
Item {
    id: dash
    objectName: "dashboard"
    required property PrototypePageState pageState
    property real reveal: 1.0

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16
        opacity: dash.reveal
        transform: Translate { y: (1 - dash.reveal) * -12 }

        RowLayout {
            objectName: "dashboardHeader"
            Layout.fillWidth: true
            Text {
                text: "Velto Fennor"
                font.pixelSize: 22
                font.weight: Font.ExtraBold
                color: LGTheme.textPrimary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            GlassChip { text: "Session: " + dash.pageState.workflow.sessionId }
        }

        GlassPanel {
            Layout.fillWidth: true
            implicitHeight: 120
            padding: 20
            Column {
                spacing: 10
                Text {
                    text: "Workflow"
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    color: LGTheme.textPrimary
                }
                GlassButton {
                    objectName: "ipListField"
                    icon: "list_alt"
                    label: dash.pageState.nodeList.ipListFileName.length > 0
                           ? "IP List: " + dash.pageState.nodeList.ipListFileName + " (" + dash.pageState.nodeList.ipCount + ")"
                           : "IP List: upload a file"
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: label
                    Keys.onReturnPressed: dash.pageState.tapAction(0)
                    Keys.onSpacePressed: dash.pageState.tapAction(0)
                    // Re-read when the action states change.
                    tapAction: dash.pageState.workflow.actionStates && dash.pageState.isActionEnabled(0)
                               ? function() { dash.pageState.tapAction(0) } : null
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
