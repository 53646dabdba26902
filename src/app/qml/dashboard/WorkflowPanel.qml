import QtQuick
import VeltoFennor
import VeltoFennor.Core

// "Configuration": the uploaded node list (a tap uploads a new one) and, after a new list
// while the agents run, "Re-deploy Agents" with, after a failed re-deploy, the failed nodes and
// their reasons. Faded and deaf while a run is in progress.
GlassPanel {
    id: panel
    objectName: "workflowPanel"
    required property PageController controller

    readonly property var states: controller.workflow.actionStates
    readonly property bool runInProgress: states[Actions.RunValidation] === Actions.InProgress
    readonly property bool deploying: states[Actions.DeployAgents] === Actions.InProgress || states[Actions.StartAgents] === Actions.InProgress
    readonly property string fileName: controller.nodeList.ipListFileName
    readonly property string ipValue: fileName.length === 0 ? "\u2014"
                                      : fileName + (controller.nodeList.ipCount > 0 ? "  (" + controller.nodeList.ipCount + ")" : "")

    padding: 16
    opacity: runInProgress ? 0.45 : 1.0
    implicitHeight: body.implicitHeight + 32

    Column {
        id: body
        width: parent.width
        spacing: 10

        Text {
            text: "CONFIGURATION"
            font.pixelSize: LGTheme.fontCaption
            font.letterSpacing: 1.5
            font.weight: Font.Medium
            color: LGTheme.textMuted
        }

        // The compact field "IP List".
        Rectangle {
            id: field
            objectName: "ipListField"
            readonly property bool actionEnabled: !panel.runInProgress
            readonly property string text: panel.ipValue
            width: parent.width
            height: 40
            radius: LGTheme.radiusBadge
            color: LGTheme.withOpacity(LGTheme.fieldFill, 0.9)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 12
                width: field.width - 24
                spacing: 8
                Text {
                    text: "dns"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontTitle
                    color: LGTheme.iconColor
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    id: fieldLabel
                    text: "IP List:"
                    font.pixelSize: LGTheme.fontBody
                    font.weight: Font.Medium
                    color: LGTheme.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "ipListValue"
                    text: panel.ipValue
                    font.pixelSize: LGTheme.fontBody
                    color: LGTheme.textSecondary
                    elide: Text.ElideRight
                    width: field.width - 24 - 26 - fieldLabel.width - 24 - (pencil.visible ? 24 : 0)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    id: pencil
                    visible: field.actionEnabled
                    text: "edit"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontLabel
                    color: LGTheme.textMuted
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            MouseArea {
                anchors.fill: parent
                enabled: field.actionEnabled
                cursorShape: field.actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: panel.controller.tapAction(Actions.UploadIpList)
            }
            activeFocusOnTab: true
            border.width: activeFocus ? 2 : 0
            border.color: LGTheme.warning
            Keys.onReturnPressed: if (actionEnabled) panel.controller.tapAction(Actions.UploadIpList)
            Accessible.role: Accessible.Button
            Accessible.name: "IP List: " + panel.ipValue
        }

        Rectangle {
            id: redeploy
            objectName: "redeployButton"
            visible: panel.controller.agents.needsRedeploy
            readonly property bool actionEnabled: !panel.runInProgress
            readonly property string text: panel.deploying ? "Deploying..." : "Re-deploy Agents"
            width: parent.width
            height: 32
            radius: LGTheme.radiusPanel
            color: LGTheme.ink
            Text {
                anchors.centerIn: parent
                text: redeploy.text
                color: LGTheme.paper
                font.pixelSize: LGTheme.fontBody
                font.weight: Font.Medium
            }
            MouseArea {
                anchors.fill: parent
                enabled: redeploy.actionEnabled
                cursorShape: redeploy.actionEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: panel.controller.redeployAgents()
            }
            Accessible.role: Accessible.Button
            Accessible.name: text
            activeFocusOnTab: true
            border.width: activeFocus ? 2 : 0
            border.color: LGTheme.warning
            Keys.onReturnPressed: if (actionEnabled) panel.controller.redeployAgents()
        }

        // Why the last re-deploy failed: the step's error and each failed node with its reason.
        Column {
            objectName: "redeployFailure"
            visible: panel.controller.agents.redeployError.length > 0 && !panel.deploying
            width: parent.width
            spacing: 4
            WizardErrorText {
                objectName: "redeployError"
                width: parent.width
                text: panel.controller.agents.redeployError
            }
            Repeater {
                model: panel.controller.agents.redeployFailedNodes
                delegate: WizardLogLine {
                    required property string modelData
                    objectName: "redeployFailedNode"
                    text: modelData
                }
            }
        }
    }
}
