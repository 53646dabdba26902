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
    required property PrototypePageState pageState

    readonly property int reportAction: 4
    readonly property int state: pageState.workflow.actionStates[reportAction]
    readonly property bool locked: state === 0
    readonly property bool actionEnabled: pageState.workflow.actionStates && pageState.report.reportGenerated !== undefined
                                          && pageState.isActionEnabled(reportAction)
    readonly property bool generating: state === 2 || pageState.report.isGeneratingReport
    readonly property string text: generating ? "AI generating report..."
                                   : pageState.report.reportGenerated ? "Download Report"
                                   : state === 3 ? "Report Generated" : "Generate Report"
    readonly property string iconName: pageState.report.reportGenerated && !generating ? "download" : "description"
    readonly property color foreground: locked ? "#999999" : "#FFFFFF"

    height: 44
    radius: 22
    color: locked ? LGTheme.withOpacity("#CCCCCC", 0.4) : actionEnabled ? "#000000" : LGTheme.withOpacity("#000000", 0.3)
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
            Material.accent: "#FFFFFF"
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: !control.generating
            text: control.iconName
            font.family: LGTheme.iconFontFamily
            font.pixelSize: 18
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            font.pixelSize: 14
            font.weight: Font.Medium
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: control.actionEnabled
        cursorShape: control.actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: control.pageState.tapAction(control.reportAction)
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
    activeFocusOnTab: true
    border.width: activeFocus ? 2 : 0
    border.color: "#FFB800"
    Keys.onReturnPressed: if (actionEnabled) pageState.tapAction(reportAction)
    Keys.onSpacePressed: if (actionEnabled) pageState.tapAction(reportAction)
}
