import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The issue panel's end: the clean-path text when there is no issue, and after a failed run the
// prompt that offers to contact support.
Column {
    id: bottom
    required property PageController controller
    spacing: 10

    FauxGlass {
        objectName: "noIssuesBox"
        visible: bottom.controller.run.issues.count === 0
        width: bottom.width
        padding: 14
        implicitHeight: noIssues.implicitHeight + 28
        Text {
            id: noIssues
            width: parent.width
            text: "No open issues. Validation path is clean."
            font.pixelSize: LGTheme.fontBody
            color: LGTheme.textSecondary
            wrapMode: Text.Wrap
        }
    }

    FauxGlass {
        objectName: "supportPrompt"
        visible: bottom.controller.run.shouldShowSupportPrompt
        width: bottom.width
        padding: 14
        tintColor: LGTheme.warning
        tintOpacity: 0.08
        implicitHeight: promptColumn.implicitHeight + 28
        Column {
            id: promptColumn
            width: parent.width
            spacing: 10
            Text {
                width: parent.width
                text: "You have attempted 2+ failed rounds. Contact support now?"
                font.pixelSize: LGTheme.fontBody
                font.weight: Font.Medium
                color: LGTheme.withOpacity(LGTheme.warning, 0.9)
                wrapMode: Text.Wrap
            }
            Row {
                spacing: 8
                GlassButton {
                    objectName: "supportYes"
                    label: "Yes"
                    accentColor: LGTheme.warning
                    tapAction: function() { bottom.controller.tapAction(Actions.ContactSupport) }
                }
                GlassButton {
                    objectName: "supportNo"
                    label: "No"
                    tapAction: function() { bottom.controller.declineSupportPrompt() }
                }
            }
        }
    }
}
