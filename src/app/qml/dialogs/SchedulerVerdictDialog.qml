import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// "Hand Verdicts to Slurm": the nodes the last run failed, each with the reason it will be
// drained with, and the passed nodes an earlier validation drained, which will be resumed.
// "Confirm" changes the scheduler and lists what was changed; "Cancel", Escape or a click
// outside changes nothing.
Popup {
    id: popup
    objectName: "schedulerDialog"
    required property SchedulerController scheduler

    modal: true
    focus: true
    width: 480
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: scheduler.busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: scheduler.dialogOpen
    onClosed: if (scheduler.dialogOpen) scheduler.cancel()

    readonly property bool nothingToDo: !scheduler.busy && scheduler.error.length === 0
                                        && scheduler.drainNodes.length === 0 && scheduler.resumeNodes.length === 0

    Overlay.modal: Rectangle { color: LGTheme.scrim }
    background: Item {}

    component NodeRow: Column {
        required property var modelData
        width: parent ? parent.width : 0
        spacing: 2
        Text {
            text: modelData.node.length > 0 ? modelData.node + " \u2014 " + modelData.address : modelData.address
            font.pixelSize: LGTheme.fontBody
            font.weight: Font.DemiBold
            color: LGTheme.textPrimary
        }
        Text {
            width: parent.width
            visible: modelData.reason.length > 0
            text: modelData.reason
            wrapMode: Text.Wrap
            font.pixelSize: LGTheme.fontSmall
            color: LGTheme.textSecondary
        }
        Accessible.role: Accessible.StaticText
        Accessible.name: modelData.address + " " + modelData.reason
    }

    contentItem: GlassPanel {
        implicitHeight: body.implicitHeight + 48
        Accessible.role: Accessible.Dialog
        Accessible.name: "Hand Verdicts to Slurm"

        ColumnLayout {
            id: body
            x: 24
            y: 24
            width: 480 - 48
            spacing: 12

            Text {
                text: "Hand Verdicts to Slurm"
                font.pixelSize: LGTheme.fontTitle
                font.weight: Font.Bold
                color: LGTheme.textPrimary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                objectName: "schedulerBusy"
                visible: popup.scheduler.busy
                text: popup.scheduler.confirmed || popup.scheduler.drainNodes.length + popup.scheduler.resumeNodes.length === 0
                      ? "Reading the scheduler's nodes..." : "Changing the scheduler..."
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textSecondary
            }
            Text {
                objectName: "schedulerNothing"
                visible: popup.nothingToDo && !popup.scheduler.confirmed
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "No node failed, and no node that passed was drained by an earlier validation: nothing to change."
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textSecondary
            }
            Text {
                visible: popup.scheduler.drainNodes.length > 0 && !popup.scheduler.confirmed
                text: "Drain " + popup.scheduler.drainNodes.length + (popup.scheduler.drainNodes.length === 1 ? " failed node" : " failed nodes")
                font.pixelSize: LGTheme.fontLabel
                font.weight: Font.DemiBold
                color: LGTheme.danger
            }
            Column {
                objectName: "schedulerDrainList"
                visible: !popup.scheduler.confirmed
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: popup.scheduler.drainNodes
                    delegate: NodeRow {}
                }
            }
            Text {
                visible: popup.scheduler.resumeNodes.length > 0 && !popup.scheduler.confirmed
                text: "Resume " + popup.scheduler.resumeNodes.length + (popup.scheduler.resumeNodes.length === 1 ? " node that passed" : " nodes that passed")
                font.pixelSize: LGTheme.fontLabel
                font.weight: Font.DemiBold
                color: LGTheme.textPrimary
            }
            Column {
                objectName: "schedulerResumeList"
                visible: !popup.scheduler.confirmed
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: popup.scheduler.resumeNodes
                    delegate: NodeRow {}
                }
            }
            Column {
                objectName: "schedulerChanges"
                visible: popup.scheduler.changeLines.length > 0
                Layout.fillWidth: true
                spacing: 4
                Text {
                    text: "Changed in the scheduler"
                    font.pixelSize: LGTheme.fontLabel
                    font.weight: Font.DemiBold
                    color: LGTheme.textPrimary
                }
                Repeater {
                    model: popup.scheduler.changeLines
                    delegate: Text {
                        required property string modelData
                        width: parent.width
                        text: modelData
                        wrapMode: Text.Wrap
                        font.pixelSize: LGTheme.fontSmall
                        color: LGTheme.textSecondary
                    }
                }
            }
            Text {
                objectName: "schedulerError"
                visible: popup.scheduler.error.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: popup.scheduler.error
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.danger
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Item { Layout.fillWidth: true }
                GlassButton {
                    objectName: "schedulerCancel"
                    label: popup.scheduler.confirmed || popup.nothingToDo ? "Close" : "Cancel"
                    enabled: !popup.scheduler.busy
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: label
                    Keys.onReturnPressed: popup.scheduler.cancel()
                    Keys.onSpacePressed: popup.scheduler.cancel()
                    tapAction: function() { popup.scheduler.cancel() }
                }
                GlassButton {
                    objectName: "schedulerConfirm"
                    visible: !popup.scheduler.confirmed && !popup.nothingToDo
                    enabled: !popup.scheduler.busy && popup.scheduler.error.length === 0
                    label: "Confirm"
                    accentColor: LGTheme.accent
                    focus: true
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: label
                    Keys.onReturnPressed: popup.scheduler.confirm()
                    Keys.onSpacePressed: popup.scheduler.confirm()
                    tapAction: function() { popup.scheduler.confirm() }
                }
            }
        }
    }
}
