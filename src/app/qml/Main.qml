import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import VeltoFennor
import VeltoFennor.Core

// The one window. During the wizard it is 480 wide, as high as the step needs, and cannot be
// resized by the operator; when the wizard is done it becomes resizable, the dashboard's size,
// centred in the visible area of the screen under the pointer, and the dashboard is revealed.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Velto Fennor"
    width: 480
    height: 380
    visible: false
    color: "transparent"

    required property PageController controller
    required property DesktopHost host

    // Application theme: light Material from a black seed, grey body text, black display text,
    // grey text cursor and selection handles, light grey selection, transparent dialogs with
    // corners of 20, theme changes animated over 200 ms.
    readonly property color bodyTextColor: LGTheme.textSecondary
    readonly property color displayTextColor: LGTheme.ink
    readonly property color textCursorColor: LGTheme.textCursor
    readonly property color selectionHandleColor: LGTheme.textCursor
    readonly property color selectionColor: LGTheme.selection
    readonly property real dialogRadius: 20
    readonly property int themeAnimationMs: 200
    palette.highlight: selectionColor
    palette.highlightedText: displayTextColor
    palette.text: bodyTextColor
    palette.windowText: displayTextColor

    Material.theme: Material.Light
    Material.accent: LGTheme.accent
    Material.primary: LGTheme.accent
    Material.foreground: bodyTextColor
    // The page itself is transparent (the window's colour); dialogs of the platform that are
    // drawn in QML, as the file chooser is where no native one exists, need a solid surface.
    Material.background: LGTheme.surface
    font.family: LGTheme.fontFamily

    LGThemeScope {
        anchors.fill: parent

        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: LGTheme.bgGradientColors[0] }
                GradientStop { position: 0.5; color: LGTheme.bgGradientColors[1] }
                GradientStop { position: 1.0; color: LGTheme.bgGradientColors[2] }
            }
        }

        MainPage {
            id: page
            anchors.fill: parent
            controller: window.controller
        }
    }

    readonly property int wizardWidth: 480
    readonly property size dashboardSize: Qt.size(844, 825)

    function fixSize(w, h) {
        minimumWidth = w
        minimumHeight = h
        maximumWidth = w
        maximumHeight = h
        width = w
        height = h
    }

    function growToDashboard() {
        minimumWidth = 0
        minimumHeight = 0
        maximumWidth = 16777215
        maximumHeight = 16777215
        width = dashboardSize.width
        height = dashboardSize.height
        const area = host.availableAreaUnderPointer()
        if (area.width > 0 && area.height > 0) {
            x = area.x + Math.trunc((area.width - dashboardSize.width) / 2)
            y = area.y + Math.trunc((area.height - dashboardSize.height) / 2)
        }
        page.startDashboardReveal()
    }

    Connections {
        target: window.controller.wizard
        function onWindowHeightChanged() {
            const wizard = window.controller.wizard
            if (wizard.showWizard && !wizard.wizardTransitioning)
                window.fixSize(window.wizardWidth, wizard.windowHeight)
        }
        function onTransitionRequested() { window.growToDashboard() }
    }

    // The first sizing: the upload step, no file, SSH section closed.
    Component.onCompleted: {
        controller.wizard.resizeWizardWindow()
        fixSize(wizardWidth, controller.wizard.windowHeight)
    }

    NodeListUploadDialog {
        dialog: window.host.nodeListDialog
    }

    SchedulerVerdictDialog {
        scheduler: window.controller.scheduler
    }

    ReportPreviewDialog {
        id: reportPreview
        report: window.controller.report
    }

    // What the last PDF export did, for a few seconds at the bottom of the window.
    Rectangle {
        id: toast
        objectName: "pdfToast"
        readonly property string text: window.controller.report.pdfStatus
        property bool shown: false
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(toastText.implicitWidth + 32, window.width - 48)
        height: toastText.implicitHeight + 20
        radius: LGTheme.radiusBadge
        color: LGTheme.toastFill
        opacity: shown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        Text {
            id: toastText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, window.width - 80)
            text: toast.text
            color: LGTheme.paper
            font.pixelSize: LGTheme.fontBody
            elide: Text.ElideMiddle
        }
        onTextChanged: {
            shown = text.length > 0
            toastTimer.restart()
        }
        Timer { id: toastTimer; interval: 5000; onTriggered: toast.shown = false }
    }

    // The platform's file chooser, opened on the host's request and answered back to it.
    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        fileMode: FileDialog.OpenFile
        onAccepted: window.host.answerFileChooser(selectedFile)
        onRejected: window.host.answerFileChooser("")
    }
    Connections {
        target: window.host
        function onReportPreviewRequested() { reportPreview.show() }
        function onFileChooserRequested(nameFilters) {
            fileDialog.nameFilters = nameFilters
            fileDialog.open()
        }
    }
}
