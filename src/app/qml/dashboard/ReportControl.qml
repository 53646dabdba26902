import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VeltoFennor
import VeltoFennor.Core

// The report control: a full-width pill, 44 high. Generating: a spinner and "AI generating
// report..."; a stored report: "Download Report" (a tap reopens it); otherwise "Report
// Generated" or "Generate Report". Grey when locked, faint when it may not be started.
Rectangle {
    id: control
    objectName: "reportControl"
    required property PageController controller

    readonly property int reportAction: Actions.GenerateReport
    readonly property int state: controller.workflow.actionStates[reportAction]
    readonly property bool locked: state === Actions.Locked
    readonly property bool actionEnabled: controller.workflow.actionStates && controller.report.reportGenerated !== undefined
                                          && controller.isActionEnabled(reportAction)
    readonly property bool generating: state === Actions.InProgress || controller.report.isGeneratingReport
    readonly property string text: generating ? "AI generating report..."
                                   : controller.report.reportGenerated ? "Download Report"
                                   : state === Actions.Completed ? "Report Generated" : "Generate Report"
    readonly property string iconName: controller.report.reportGenerated && !generating ? "download" : "description"
    readonly property color foreground: locked ? LGTheme.textMuted : LGTheme.paper

    height: 44
    radius: LGTheme.radiusPill
    color: locked ? LGTheme.withOpacity(LGTheme.disabledFill, 0.4) : actionEnabled ? LGTheme.ink : LGTheme.withOpacity(LGTheme.ink, 0.3)
    Behavior on color { ColorAnimation { duration: 200 } }

    Row {
        anchors.centerIn: parent
        spacing: 8
        BusyIndicator {
            objectName: "reportSpinner"
            visible: control.generating
            running: visible
            width: 18
            height: 18
            padding: 0
            Material.accent: LGTheme.paper
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: !control.generating
            text: control.iconName
            font.family: LGTheme.iconFontFamily
            font.pixelSize: LGTheme.fontTitle
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            font.pixelSize: LGTheme.fontLabel
            font.weight: Font.Medium
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: control.actionEnabled
        cursorShape: control.actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: control.controller.tapAction(control.reportAction)
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
    activeFocusOnTab: true
    border.width: activeFocus ? 2 : 0
    border.color: LGTheme.warning
    Keys.onReturnPressed: if (actionEnabled) controller.tapAction(reportAction)
    Keys.onSpacePressed: if (actionEnabled) controller.tapAction(reportAction)
}
