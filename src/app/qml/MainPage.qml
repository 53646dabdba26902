import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The single page: the wizard until its last step succeeds, then the dashboard, revealed by
// the transition (dashReveal rises from 0 to 1 over the last 70 % of it).
Item {
    id: page

    required property PageController controller
    property real transitionProgress: 0.0
    readonly property real dashReveal: {
        const t = Math.max(0, (transitionProgress - 0.3) / 0.7)
        return 1 - Math.pow(1 - t, 3)  // ease-out cubic
    }
    readonly property bool wizardShown: controller.wizard.showWizard && !controller.wizard.wizardTransitioning

    // Runs the 900 ms transition; at its end the wizard is gone for good.
    function startDashboardReveal() { toDashboard.restart() }

    NumberAnimation {
        id: toDashboard
        target: page
        property: "transitionProgress"
        from: 0
        to: 1
        duration: 900
        onFinished: page.controller.wizard.finishTransition()
    }

    // The wizard's items exist while it is shown: once the dashboard is revealed the wizard is
    // gone for good, and its items' memory goes to the run.
    Loader {
        anchors.fill: parent
        active: page.wizardShown
        focus: true  // the card takes the keys as it did before it was loaded
        sourceComponent: WizardOverlay {
            wizard: page.controller.wizard
        }
    }

    Loader {
        anchors.fill: parent
        active: !page.wizardShown
        sourceComponent: Dashboard {
            controller: page.controller
            reveal: page.dashReveal
            onNodeViewRequested: nodeView.open()
        }
    }

    NodeView {
        id: nodeView
        run: page.controller.run
    }
}
