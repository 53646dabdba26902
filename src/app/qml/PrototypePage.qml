import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The single page. While the wizard is shown it holds the wizard's card; the wizard's steps
// and the dashboard are built on the page state as they arrive.
Item {
    id: page

    required property PrototypePageState pageState

    Rectangle {
        id: wizardCard
        objectName: "wizardCard"
        visible: page.pageState.wizard.showWizard
        anchors.fill: parent
        anchors.margins: 16
        radius: 12
        color: LGTheme.surface
        border.width: 1
        border.color: LGTheme.glassBorder
    }
}
