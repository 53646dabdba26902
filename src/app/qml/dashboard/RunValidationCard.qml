import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// The run-validation card: icon, title, the status line of the run's state (and why a run
// ended without a verdict), and the flip button: "Start Validation" and its kin on the front,
// Pause/Resume and Stop on the back while a run is in progress.
Rectangle {
    id: card
    objectName: "runCard"
    required property PageController controller

    readonly property int runAction: Actions.RunValidation
    readonly property int runState: controller.workflow.actionStates[runAction]
    readonly property bool inProgress: runState === Actions.InProgress
    readonly property bool completed: runState === Actions.Completed
    readonly property bool failed: runState === Actions.Failed
    // Re-read when the states or the report change.
    readonly property bool runEnabled: controller.workflow.actionStates && controller.report.reportGenerated !== undefined
                                       && controller.isActionEnabled(runAction)
    readonly property string statusLine: inProgress ? "Validation in progress..."
                                        : completed ? "Validation completed successfully"
                                        : failed ? "Validation failed \u2014 tap to retry"
                                        : "Execute reverse/waterfall validation on your cluster"
    readonly property string buttonLabel: inProgress ? "Running..."
                                         : completed ? "Re-run Validation"
                                         : failed ? "Retry Validation" : "Start Validation"
    readonly property string iconName: inProgress ? "sync" : completed ? "check_circle"
                                      : failed ? "error_outline" : "play_arrow"
    readonly property color iconColour: completed ? LGTheme.passed : failed ? LGTheme.failure : LGTheme.textPrimary

    radius: LGTheme.radiusCard
    color: failed ? LGTheme.withOpacity(LGTheme.danger, 0.06) : LGTheme.withOpacity(LGTheme.fieldFill, 0.9)
    border.width: 1
    border.color: failed ? LGTheme.withOpacity(LGTheme.danger, 0.6) : LGTheme.glassBorder
    implicitHeight: content.implicitHeight + 32

    Column {
        id: content
        x: 16
        y: 16
        width: card.width - 32
        spacing: 12

        Row {
            spacing: 12
            width: parent.width
            Item {
                width: 28
                height: 28
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "runIcon"
                    visible: !card.inProgress
                    anchors.centerIn: parent
                    text: card.iconName
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontHero
                    color: card.iconColour
                }
                Text {
                    visible: card.inProgress
                    anchors.centerIn: parent
                    text: "sync"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontHero
                    color: card.iconColour
                    RotationAnimator on rotation {
                        running: card.inProgress
                        from: 360; to: 0; duration: 1400; loops: Animation.Infinite
                    }
                }
            }
            Column {
                width: parent.width - 40
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    text: "Run Validation"
                    font.pixelSize: LGTheme.fontSubtitle
                    font.weight: Font.DemiBold
                    color: LGTheme.textPrimary
                }
                Text {
                    objectName: "runStatusLine"
                    text: card.statusLine
                    font.pixelSize: LGTheme.fontBody
                    color: card.failed ? LGTheme.failure : LGTheme.textSecondary
                    width: parent.width
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "runError"
                    visible: card.failed && card.controller.run.lastError.length > 0
                    text: card.controller.run.lastError
                    font.pixelSize: LGTheme.fontSmall
                    color: LGTheme.failureDark
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                }
            }
        }

        Text {
            objectName: "releasingAgents"
            visible: card.controller.releasingAgents
            text: "Releasing the Slurm job of the agents..."
            font.pixelSize: LGTheme.fontSmall
            color: LGTheme.textSecondary
        }

        FlipButton {
            id: flip
            width: parent.width
            label: card.buttonLabel
            failed: card.failed
            frontActive: card.runEnabled || card.completed
            flipped: card.inProgress
            paused: card.controller.run.isPaused
            onFrontTapped: card.controller.tapAction(card.runAction)
            onPauseTapped: card.controller.run.isPaused = !card.controller.run.isPaused
            onStopTapped: card.controller.stopValidation()
        }

        // After a run whose agents the scheduler started: its verdicts, on confirmation.
        GlassButton {
            objectName: "schedulerVerdicts"
            visible: (card.completed || card.failed) && card.controller.scheduler.available
            enabled: !card.controller.scheduler.busy
            label: "Hand Verdicts to Slurm"
            icon: "dns"
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: label
            Keys.onReturnPressed: card.controller.scheduler.review()
            Keys.onSpacePressed: card.controller.scheduler.review()
            tapAction: function() { card.controller.scheduler.review() }
        }
    }
}
