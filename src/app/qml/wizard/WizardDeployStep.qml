import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// Step 1: deploy the agents; per-node lines; Retry after an error.
ColumnLayout {
    id: step
    required property WizardController wizard
    readonly property bool showDeployButton: !wizard.wizardBusy && !wizard.hasError
    function pressMain() { wizard.runDeploy() }
    spacing: 12

    Column {
        Layout.fillWidth: true
        spacing: 4
        Text {
            text: "Deploy Agents"
            font.pixelSize: LGTheme.fontTitle
            font.weight: Font.Bold
            color: LGTheme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Install validation agents on your cluster nodes."
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
        }
    }

    WizardButton {
        objectName: "deployButton"
        visible: step.showDeployButton
        Layout.fillWidth: true
        label: "Deploy Agents"
        icon: "rocket_launch"
        tapAction: step.showDeployButton ? function() { step.wizard.runDeploy() } : null
    }

    Column {
        objectName: "deploySpinner"
        visible: step.wizard.wizardBusy && !step.wizard.hasError
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 48
            height: 48
            running: parent.visible
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Deploying..."
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
        }
        Text {
            objectName: "deployProgress"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text !== ""
            text: step.wizard.stepProgress
            font.pixelSize: LGTheme.fontSmall
            color: LGTheme.textSecondary
        }
        Accessible.role: Accessible.Indicator
        Accessible.name: "Deploying"
    }

    Column {
        objectName: "deployLog"
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            model: step.wizard.wizardLog
            delegate: WizardLogLine {
                required property string modelData
                text: modelData
                good: modelData.indexOf("verified") >= 0
            }
        }
    }

    WizardErrorText {
        visible: step.wizard.hasError
        Layout.fillWidth: true
        text: step.wizard.wizardError
    }

    WizardButton {
        objectName: "deployRetryButton"
        visible: step.wizard.hasError
        Layout.fillWidth: true
        label: "Retry"
        icon: "refresh"
        tapAction: step.wizard.hasError && !step.wizard.wizardBusy ? function() { step.wizard.runDeploy() } : null
    }
}
