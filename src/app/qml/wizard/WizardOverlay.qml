import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// The wizard screen: a white card filling the window with the step indicator and the current
// step's content. A change of step cross-fades the content over 350 ms while the new one slides
// in from the right. The height the content needs is reported to the wizard, which sizes the
// window from it while an error is shown.
Rectangle {
    id: card
    objectName: "wizardCard"
    required property WizardController wizard

    readonly property real cardPadding: 24
    readonly property real indicatorGap: 20
    readonly property var steps: [uploadStep, deployStep, autoStep]
    readonly property Item currentStep: steps[wizard.wizardStep]
    // What the card needs to show everything without scrolling.
    readonly property real neededHeight: 2 * cardPadding + indicator.height + indicatorGap
                                         + (currentStep ? currentStep.implicitHeight : 0)

    radius: LGTheme.radiusCard
    focus: true
    color: LGTheme.surface
    border.width: 1
    border.color: LGTheme.glassBorder

    onNeededHeightChanged: wizard.reportCardHeight(neededHeight)
    // The focused control of the old step goes away with it: the card takes the keys, so that
    // Return presses the new step's main button and Tab starts from the top.
    onCurrentStepChanged: if (visible) card.forceActiveFocus()
    Component.onCompleted: wizard.reportCardHeight(neededHeight)

    // Return anywhere on the card presses the current step's main button.
    Keys.onReturnPressed: if (currentStep) currentStep.pressMain()
    Keys.onEnterPressed: if (currentStep) currentStep.pressMain()

    WizardStepIndicator {
        id: indicator
        objectName: "stepIndicator"
        wizard: card.wizard
        y: card.cardPadding
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Flickable {
        id: scroller
        objectName: "stepScroller"
        anchors.fill: parent
        anchors.topMargin: card.cardPadding + indicator.height + card.indicatorGap
        anchors.leftMargin: card.cardPadding
        anchors.rightMargin: card.cardPadding
        anchors.bottomMargin: card.cardPadding
        contentWidth: width
        contentHeight: card.currentStep ? card.currentStep.implicitHeight : 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        WizardUploadStep {
            id: uploadStep
            // Cross-fade: in with ease-out, out with ease-in; the incoming one slides from the right.
            opacity: active ? 1 : 0
            visible: opacity > 0
            enabled: active
            Behavior on opacity { NumberAnimation { duration: 350; easing.type: uploadStep.active ? Easing.OutCubic : Easing.InCubic } }
            onActiveChanged: if (active) uploadStepSlide.restart()
            NumberAnimation on x { id: uploadStepSlide; running: false; from: scroller.width * 0.15; to: 0; duration: 350; easing.type: Easing.OutCubic }
            objectName: "uploadStep"
            wizard: card.wizard
            property bool active: card.wizard.wizardStep === WizardController.UploadStep
            width: scroller.width
        }
        WizardDeployStep {
            id: deployStep
            // Cross-fade: in with ease-out, out with ease-in; the incoming one slides from the right.
            opacity: active ? 1 : 0
            visible: opacity > 0
            enabled: active
            Behavior on opacity { NumberAnimation { duration: 350; easing.type: deployStep.active ? Easing.OutCubic : Easing.InCubic } }
            onActiveChanged: if (active) deployStepSlide.restart()
            NumberAnimation on x { id: deployStepSlide; running: false; from: scroller.width * 0.15; to: 0; duration: 350; easing.type: Easing.OutCubic }
            objectName: "deployStep"
            wizard: card.wizard
            property bool active: card.wizard.wizardStep === WizardController.DeployStep
            width: scroller.width
        }
        WizardAutoStep {
            id: autoStep
            // Cross-fade: in with ease-out, out with ease-in; the incoming one slides from the right.
            opacity: active ? 1 : 0
            visible: opacity > 0
            enabled: active
            Behavior on opacity { NumberAnimation { duration: 350; easing.type: autoStep.active ? Easing.OutCubic : Easing.InCubic } }
            onActiveChanged: if (active) autoStepSlide.restart()
            NumberAnimation on x { id: autoStepSlide; running: false; from: scroller.width * 0.15; to: 0; duration: 350; easing.type: Easing.OutCubic }
            objectName: "startStep"
            wizard: card.wizard
            property bool active: card.wizard.wizardStep === WizardController.StartStep
            width: scroller.width
        }
    }
}
