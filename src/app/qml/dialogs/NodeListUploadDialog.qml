import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VeltoFennor
import VeltoFennor.Core

// "Upload IP List File": a modal dialog, 400 wide, over the page dimmed to black at 50 %.
// Escape or a click outside cancels, as "Cancel" does.
Popup {
    id: popup
    objectName: "nodeListDialog"
    required property NodeListDialog dialog

    modal: true
    focus: true
    width: 400
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: dialog.isOpen
    // Closing by Escape or outside press goes through the controller.
    onClosed: if (dialog.isOpen) dialog.cancel()

    Overlay.modal: Rectangle { color: LGTheme.scrim }
    background: Item {}

    contentItem: GlassPanel {
        implicitHeight: body.implicitHeight + 48
        Accessible.role: Accessible.Dialog
        Accessible.name: "Upload IP List File"

        ColumnLayout {
            id: body
            x: 24
            y: 24
            width: 400 - 48
            spacing: 12

            Text {
                text: "Upload IP List File"
                font.pixelSize: LGTheme.fontTitle
                font.weight: Font.Bold
                color: LGTheme.textPrimary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Choose a .txt or .csv file with one IP or hostname per line."
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textSecondary
            }
            GlassButton {
                id: chooseButton
                objectName: "dialogChooseFile"
                label: "Choose File"
                icon: "upload_file"
                focus: true
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: label
                Keys.onReturnPressed: popup.dialog.chooseFile()
                Keys.onSpacePressed: popup.dialog.chooseFile()
                tapAction: function() { popup.dialog.chooseFile() }
            }
            FauxGlass {
                objectName: "dialogDraft"
                visible: popup.dialog.hasDraft
                Layout.fillWidth: true
                implicitHeight: draftColumn.implicitHeight + 24
                padding: 12
                Column {
                    id: draftColumn
                    Text {
                        text: popup.dialog.draftFileName
                        font.pixelSize: LGTheme.fontBody
                        font.weight: Font.DemiBold
                        color: LGTheme.textPrimary
                    }
                    Text {
                        objectName: "dialogDraftCount"
                        visible: popup.dialog.draftCount > 0
                        text: "Detected IPs: " + popup.dialog.draftCount
                        font.pixelSize: LGTheme.fontSmall
                        color: LGTheme.textSecondary
                    }
                }
                Accessible.role: Accessible.StaticText
                Accessible.name: popup.dialog.draftFileName
            }
            Text {
                objectName: "dialogError"
                visible: popup.dialog.hasError
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: popup.dialog.errorText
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
                    objectName: "dialogCancel"
                    label: "Cancel"
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: label
                    Keys.onReturnPressed: popup.dialog.cancel()
                    Keys.onSpacePressed: popup.dialog.cancel()
                    tapAction: function() { popup.dialog.cancel() }
                }
                GlassButton {
                    objectName: "dialogUpload"
                    label: "Upload"
                    accentColor: LGTheme.accent
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: label
                    Keys.onReturnPressed: popup.dialog.upload()
                    Keys.onSpacePressed: popup.dialog.upload()
                    tapAction: function() { popup.dialog.upload() }
                }
            }
        }
    }
}
