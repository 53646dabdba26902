import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// The report preview: the stored report rendered from its Markdown, as it was when the dialog
// opened. "Close", "×" and a tap outside close it; only "Download PDF" exports, after closing.
Popup {
    id: preview
    objectName: "reportPreview"
    required property ReportController report
    property string shownText: ""

    function show() {
        if (report.reportMarkdown.length === 0) return
        shownText = report.reportMarkdown
        open()
    }

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(720, (parent ? parent.width : 720) - 32)
    height: Math.min(600, (parent ? parent.height : 600) - 32)
    padding: 0
    Overlay.modal: Rectangle { color: LGTheme.scrim }
    background: Rectangle { color: LGTheme.paper; radius: LGTheme.radiusCard }

    contentItem: Column {
        Item {
            width: parent.width
            height: 56
            Row {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    text: "description"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontHeadline
                    color: LGTheme.iconColor
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "Validation Report"
                    font.pixelSize: LGTheme.fontTitle
                    font.weight: Font.Medium
                    color: LGTheme.ink
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Rectangle {
                objectName: "previewCloseIcon"
                readonly property bool actionEnabled: true
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                radius: LGTheme.radiusPanel
                color: closeIconMouse.containsMouse ? LGTheme.hoverFill : "transparent"
                Text {
                    anchors.centerIn: parent
                    text: "close"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontHeadline
                    color: LGTheme.iconColor
                }
                MouseArea {
                    id: closeIconMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: preview.close()
                }
                Accessible.role: Accessible.Button
                Accessible.name: "Close"
            }
        }
        Rectangle { width: parent.width; height: 1; color: LGTheme.divider }

        Flickable {
            id: scroller
            objectName: "previewScroller"
            width: parent.width
            height: preview.height - 56 - 1 - 1 - 64
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: body
                objectName: "previewText"
                width: scroller.width
                padding: 16
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.MarkdownText
                text: preview.shownText
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textPrimary
            }
        }

        Rectangle { width: parent.width; height: 1; color: LGTheme.divider }
        Item {
            width: parent.width
            height: 64
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Button {
                    objectName: "previewClose"
                    readonly property bool actionEnabled: true
                    text: "Close"
                    flat: true
                    onClicked: preview.close()
                }
                Rectangle {
                    id: download
                    objectName: "downloadPdf"
                    readonly property bool actionEnabled: true
                    readonly property string text: "Download PDF"
                    width: downloadRow.implicitWidth + 32
                    height: 40
                    radius: LGTheme.radiusChip
                    color: downloadMouse.containsMouse ? LGTheme.inkHover : LGTheme.ink
                    Row {
                        id: downloadRow
                        anchors.centerIn: parent
                        spacing: 8
                        Text {
                            text: "picture_as_pdf"
                            font.family: LGTheme.iconFontFamily
                            font.pixelSize: LGTheme.fontTitle
                            color: LGTheme.paper
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: download.text
                            font.pixelSize: LGTheme.fontLabel
                            font.weight: Font.Medium
                            color: LGTheme.paper
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    MouseArea {
                        id: downloadMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            const text = preview.shownText
                            preview.close()
                            preview.report.exportPdf(text)
                        }
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                }
            }
        }
    }
}
