import QtQuick
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// Step 0: choose the node list, optionally set SSH, then "Upload & Verify".
ColumnLayout {
    id: step
    required property WizardController wizard
    readonly property bool canUpload: !wizard.wizardBusy && wizard.hasDraft
    // Return on the step (an SSH field among it) presses "Upload & Verify".
    function pressMain() { if (canUpload) wizard.uploadIp() }
    spacing: 12

    Column {
        Layout.fillWidth: true
        spacing: 4
        Text {
            text: "Upload IP List"
            font.pixelSize: LGTheme.fontTitle
            font.weight: Font.Bold
            color: LGTheme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Select a file with one IP or hostname per line"
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
        }
    }

    WizardButton {
        objectName: "chooseFileButton"
        Layout.fillWidth: true
        label: "Choose File"
        icon: "upload_file"
        tapAction: step.wizard.wizardBusy ? null : function() { step.wizard.chooseFile() }
    }

    FauxGlass {
        objectName: "draftTile"
        visible: step.wizard.hasDraft
        Layout.fillWidth: true
        implicitHeight: 56
        padding: 12
        Row {
            spacing: 10
            anchors.verticalCenter: parent.verticalCenter
            Text {
                text: "description"
                font.family: LGTheme.iconFontFamily
                font.pixelSize: LGTheme.fontDisplay
                color: LGTheme.textPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "draftName"
                    text: step.wizard.draftFileName
                    font.pixelSize: LGTheme.fontBody
                    font.weight: Font.DemiBold
                    color: LGTheme.textPrimary
                }
                Text {
                    objectName: "draftCount"
                    visible: step.wizard.draftCount > 0
                    text: step.wizard.draftCount + " IPs detected"
                    font.pixelSize: LGTheme.fontSmall
                    color: LGTheme.textSecondary
                }
            }
        }
        Accessible.role: Accessible.StaticText
        Accessible.name: "Chosen file " + step.wizard.draftFileName
                         + (step.wizard.draftCount > 0 ? ", " + step.wizard.draftCount + " IPs detected" : "")
    }

    WizardErrorText {
        visible: step.wizard.hasError
        Layout.fillWidth: true
        text: step.wizard.wizardError
    }

    Item {
        id: sshToggle
        objectName: "sshToggle"
        Layout.fillWidth: true
        implicitHeight: 24
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: "SSH Configuration, " + (step.wizard.sshExpanded ? "expanded" : "collapsed")
        Accessible.onPressAction: step.wizard.toggleSsh()
        Keys.onReturnPressed: step.wizard.toggleSsh()
        Keys.onEnterPressed: step.wizard.toggleSsh()
        Keys.onSpacePressed: step.wizard.toggleSsh()
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                text: "SSH Configuration"
                font.pixelSize: LGTheme.fontBody
                font.weight: Font.Medium
                font.underline: sshToggle.activeFocus
                color: LGTheme.textPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: step.wizard.sshExpanded ? "expand_less" : "expand_more"
                font.family: LGTheme.iconFontFamily
                font.pixelSize: LGTheme.fontTitle
                color: LGTheme.textPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: step.wizard.toggleSsh()
        }
    }

    ColumnLayout {
        objectName: "sshSection"
        visible: step.wizard.sshExpanded
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SshField {
                id: userField
                Layout.fillWidth: true
                label: "User"
                hint: "auto (~/.ssh/config)"
                text: step.wizard.connection.sshUserText
                onEdited: (value) => step.wizard.connection.sshUserText = value
            }
            SshField {
                Layout.preferredWidth: 72
                label: "Port"
                hint: "auto"
                text: step.wizard.connection.sshPortText
                digits: true
                onEdited: (value) => step.wizard.connection.sshPortText = value
            }
        }
        SshField {
            Layout.fillWidth: true
            label: "Password"
            hint: "leave empty for key auth"
            obscure: true
            text: step.wizard.connection.sshPasswordText
            onEdited: (value) => step.wizard.connection.sshPasswordText = value
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SshField {
                Layout.fillWidth: true
                label: "Identity File"
                hint: "~/.ssh/id_ed25519"
                text: step.wizard.connection.sshKeyFileText
                onEdited: (value) => step.wizard.connection.sshKeyFileText = value
            }
            GlassButton {
                objectName: "identityFileButton"
                Layout.alignment: Qt.AlignBottom
                label: "Browse"
                icon: "folder_open"
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "Browse for identity file"
                Keys.onReturnPressed: step.wizard.chooseIdentityFile()
                Keys.onSpacePressed: step.wizard.chooseIdentityFile()
                tapAction: step.wizard.wizardBusy ? null : function() { step.wizard.chooseIdentityFile() }
            }
        }
        // The agents start through the Slurm scheduler of a login node instead of over SSH.
        Item {
            objectName: "slurmToggle"
            Layout.fillWidth: true
            implicitHeight: 24
            activeFocusOnTab: true
            Accessible.role: Accessible.CheckBox
            Accessible.name: "Start agents with Slurm"
            Accessible.checked: step.wizard.connection.slurmLauncher
            Keys.onSpacePressed: toggle()
            function toggle() {
                step.wizard.connection.slurmLauncher = !step.wizard.connection.slurmLauncher
                step.wizard.resizeWizardWindow()
            }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    text: step.wizard.connection.slurmLauncher ? "check_box" : "check_box_outline_blank"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontTitle
                    color: LGTheme.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "Start agents with Slurm"
                    font.pixelSize: LGTheme.fontBody
                    font.underline: parent.parent.activeFocus
                    color: LGTheme.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: parent.toggle()
            }
        }
        RowLayout {
            objectName: "slurmSection"
            visible: step.wizard.connection.slurmLauncher
            Layout.fillWidth: true
            spacing: 10
            SshField {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "Login Node"
                hint: "first node"
                text: step.wizard.connection.slurmLoginNodeText
                onEdited: (value) => step.wizard.connection.slurmLoginNodeText = value
            }
            SshField {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "Partition"
                hint: "default"
                text: step.wizard.connection.slurmPartitionText
                onEdited: (value) => step.wizard.connection.slurmPartitionText = value
            }
            SshField {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "Reservation"
                hint: "none"
                text: step.wizard.connection.slurmReservationText
                onEdited: (value) => step.wizard.connection.slurmReservationText = value
            }
            SshField {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "Agent Path"
                hint: "deployed"
                text: step.wizard.connection.slurmAgentPathText
                onEdited: (value) => step.wizard.connection.slurmAgentPathText = value
            }
        }
    }

    WizardButton {
        objectName: "uploadButton"
        Layout.fillWidth: true
        label: "Upload & Verify"
        busy: step.wizard.wizardBusy
        tapAction: step.canUpload ? function() { step.wizard.uploadIp() } : null
    }
}
