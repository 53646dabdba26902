import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// The right column: the workflow panel above the issue panel, scrolling as one column. The
// issue cards are the rows of a list view, so that only the cards in sight exist, however many
// issues a large cluster has; the panel's top (report control, support button, heading) is the
// list's header and its end (empty text, support prompt) the list's footer, drawn as one panel.
// In the narrow form the centre panel (`leading`) heads the column.
ListView {
    id: column
    required property PageController controller
    property Component leading: null
    property real leadingGap: 16

    readonly property real panelPadding: 16
    readonly property RunController run: controller.run

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    model: run.issues
    cacheBuffer: 400
    reuseItems: true

    // The header changes height with the layout (the narrow form holds the centre panel): a view
    // shown from its top stays at its top.
    property real lastHeaderHeight: 0
    Connections {
        target: column.headerItem
        function onHeightChanged() {
            const wasAtTop = column.contentY <= column.originY + 1 || column.contentY < -column.lastHeaderHeight + 1
            column.lastHeaderHeight = column.headerItem.height
            if (wasAtTop || column.contentY < column.originY) column.positionViewAtBeginning()
        }
    }

    header: Column {
        width: column.width
        Loader {
            width: parent.width
            height: active && item ? item.implicitHeight : 0
            active: column.leading !== null
            sourceComponent: column.leading
        }
        Item { width: 1; height: column.leading !== null ? column.leadingGap : 0 }
        WorkflowPanel {
            width: parent.width
            controller: column.controller
        }
        Item { width: 1; height: 16 }
        // The issue panel's top: white, rounded above.
        Rectangle {
            objectName: "issuePanel"
            width: parent.width
            height: top.implicitHeight + column.panelPadding + 12
            color: LGTheme.surface
            radius: LGTheme.radiusCard
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 12; color: LGTheme.surface }
            IssuePanelTop {
                id: top
                x: column.panelPadding
                y: column.panelPadding
                width: parent.width - 2 * column.panelPadding
                controller: column.controller
            }
        }
    }

    delegate: Rectangle {
        id: strip
        required property int index
        required property string issueId
        required property string category
        required property string error
        required property string nodesText
        required property string suggestion
        required property bool hasSuggestion
        required property bool expanded
        width: column.width
        height: card.height + 10
        color: LGTheme.surface
        IssueCard {
            id: card
            objectName: "issueCard_" + strip.index
            x: column.panelPadding
            width: strip.width - 2 * column.panelPadding
            issueId: strip.issueId
            category: strip.category
            error: strip.error
            nodesText: strip.nodesText
            suggestion: strip.suggestion
            hasSuggestion: strip.hasSuggestion
            expanded: strip.expanded
            fetching: column.run.isFetchingSuggestions
            onTapped: column.run.issues.toggle(strip.index)
        }
    }

    footer: Rectangle {
        width: column.width
        height: bottom.implicitHeight + column.panelPadding + 4
        color: LGTheme.surface
        radius: LGTheme.radiusCard
        Rectangle { anchors.top: parent.top; width: parent.width; height: 12; color: LGTheme.surface }
        IssuePanelBottom {
            id: bottom
            x: column.panelPadding
            y: 4
            width: parent.width - 2 * column.panelPadding
            controller: column.controller
        }
    }
}
