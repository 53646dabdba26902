import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// Step 2: starts the agents and discovers the workers by itself; Retry after an error.
ColumnLayout {
    id: step
    required property WizardController wizard
    function pressMain() { if (wizard.hasError && !wizard.wizardBusy) wizard.runStart() }
    spacing: 12

    Column {
        Layout.fillWidth: true
        spacing: 4
        Text {
            text: "Starting Agents"
            font.pixelSize: LGTheme.fontTitle
            font.weight: Font.Bold
            color: LGTheme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Launching agents and discovering workers"
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
        }
    }

    Column {
        objectName: "startSpinner"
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
            text: "Please wait..."
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
        }
        Accessible.role: Accessible.Indicator
        Accessible.name: "Starting agents, please wait"
    }

    Column {
        objectName: "startLog"
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            model: step.wizard.wizardLog
            delegate: WizardLogLine {
                required property string modelData
                text: modelData
                good: modelData.indexOf("verified") >= 0 || modelData.indexOf("running") >= 0
            }
        }
    }

    WizardErrorText {
        visible: step.wizard.hasError
        Layout.fillWidth: true
        text: step.wizard.wizardError
    }

    GlassButton {
        id: retry
        objectName: "startRetryButton"
        visible: step.wizard.hasError
        Layout.fillWidth: true
        expand: true
        label: "Retry"
        icon: "refresh"
        accentColor: LGTheme.danger
        activeFocusOnTab: visible
        Accessible.role: Accessible.Button
        Accessible.name: "Retry"
        Keys.onReturnPressed: step.pressMain()
        Keys.onSpacePressed: step.pressMain()
        tapAction: step.wizard.hasError && !step.wizard.wizardBusy ? function() { step.wizard.runStart() } : null
    }
}
