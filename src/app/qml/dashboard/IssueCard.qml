import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VeltoFennor

// One open issue: category and id, the error, the affected nodes' addresses, and the AI
// suggestion area (diagnosing, a hint to tap, or the opened suggestion). Only a card with a
// suggestion reacts to a tap, which opens or closes its suggestion.
HoverLift {
    id: card
    property string issueId: ""
    property string category: ""
    property string error: ""
    property string nodesText: ""
    property string suggestion: ""
    property bool hasSuggestion: false
    property bool expanded: false
    property bool fetching: false
    signal tapped()

    readonly property string suggestionState: !hasSuggestion ? (fetching ? "diagnosing" : "none")
                                              : expanded ? "open" : "hint"

    implicitHeight: box.implicitHeight
    height: implicitHeight

    FauxGlass {
        id: box
        width: card.width
        padding: 12
        tintColor: LGTheme.danger
        tintOpacity: 0.06
        leftEdge: ({ color: LGTheme.withOpacity(LGTheme.danger, 0.6), width: 3 })
        implicitHeight: content.implicitHeight + 24

        Column {
            id: content
            x: 4
            width: parent.width - 4
            spacing: 6

            Item {
                width: parent.width
                height: Math.max(heading.height, warn.implicitHeight)
                Text {
                    id: heading
                    objectName: "issueHeading"
                    width: parent.width - 24
                    text: card.category + " \u00B7 " + card.issueId
                    font.pixelSize: LGTheme.fontBody
                    font.weight: Font.Medium
                    color: LGTheme.ink
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Text {
                    id: warn
                    anchors.right: parent.right
                    text: "warning"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontSubtitle
                    color: LGTheme.withOpacity(LGTheme.danger, 0.8)
                }
            }
            Text {
                objectName: "issueError"
                width: parent.width
                text: card.error
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textPrimary
                wrapMode: Text.Wrap
                maximumLineCount: 6
                elide: Text.ElideRight
            }
            Text {
                objectName: "issueNodes"
                width: parent.width
                text: "IPs: " + card.nodesText
                font.pixelSize: LGTheme.fontSmall
                color: LGTheme.textMuted
                elide: Text.ElideRight
            }

            Row {
                objectName: "diagnosing"
                visible: card.suggestionState === "diagnosing"
                spacing: 6
                BusyIndicator {
                    width: 12
                    height: 12
                    padding: 0
                    running: parent.visible
                    Material.accent: LGTheme.suggestion
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "AI is diagnosing..."
                    font.pixelSize: LGTheme.fontCaption
                    font.italic: true
                    color: LGTheme.withOpacity(LGTheme.suggestion, 0.6)
                }
            }
            Row {
                objectName: "suggestionHint"
                visible: card.suggestionState === "hint"
                spacing: 4
                Text {
                    text: "lightbulb"
                    font.family: LGTheme.iconFontFamily
                    font.pixelSize: LGTheme.fontBody
                    color: LGTheme.withOpacity(LGTheme.suggestion, 0.6)
                }
                Text {
                    text: "Tap for AI diagnosis"
                    font.pixelSize: LGTheme.fontCaption
                    font.italic: true
                    color: LGTheme.withOpacity(LGTheme.suggestion, 0.6)
                }
            }
            // The opened suggestion grows downwards from the top over 250 ms.
            Item {
                id: openArea
                objectName: "suggestionBox"
                width: parent.width
                clip: true
                visible: height > 0
                height: card.suggestionState === "open" ? suggestionBox.implicitHeight : 0
                Behavior on height { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                Rectangle {
                    id: suggestionBox
                    width: parent.width
                    implicitHeight: suggestionRow.implicitHeight + 20
                    radius: LGTheme.radiusField
                    color: LGTheme.withOpacity(LGTheme.suggestion, 0.08)
                    border.width: 1
                    border.color: LGTheme.withOpacity(LGTheme.suggestion, 0.3)
                    Row {
                        id: suggestionRow
                        x: 10
                        y: 10
                        width: parent.width - 20
                        spacing: 8
                        Text {
                            text: "lightbulb"
                            font.family: LGTheme.iconFontFamily
                            font.pixelSize: LGTheme.fontSubtitle
                            color: LGTheme.suggestionLight
                        }
                        Column {
                            width: parent.width - 24
                            spacing: 4
                            Text {
                                text: "AI Suggestion"
                                font.pixelSize: LGTheme.fontSmall
                                font.weight: Font.Medium
                                color: LGTheme.suggestionLight
                            }
                            TextEdit {
                                objectName: "suggestionText"
                                width: parent.width
                                text: card.suggestion
                                font.pixelSize: LGTheme.fontSmall
                                color: LGTheme.textPrimary
                                wrapMode: Text.Wrap
                                readOnly: true
                                selectByMouse: true
                            }
                        }
                    }
                }
            }
        }
    }

    TapHandler {
        enabled: card.hasSuggestion
        onTapped: card.tapped()
    }
    HoverHandler {
        cursorShape: card.hasSuggestion ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
