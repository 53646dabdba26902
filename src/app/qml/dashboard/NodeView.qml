import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// Every node of the cluster as one cell, coloured by its worst result so far (red: a failed
// check, black: all checks passed, grey: no result yet), filtered by step and by verdict. A
// click shows the node's address, inventory and results with their reasons.
Popup {
    id: view
    objectName: "nodeView"
    required property RunController run
    readonly property NodeGridModel nodes: run.nodes
    property string selectedNode: ""
    property var selected: ({})

    function refreshSelected() { selected = selectedNode.length > 0 ? nodes.detailsOf(selectedNode) : ({}) }
    property string hoveredText: ""
    function select(key) {
        selectedNode = key
        refreshSelected()
        Qt.callLater(results.positionViewAtBeginning)
    }
    function verdictColour(v) { return v === "failed" ? LGTheme.failure : v === "passed" ? LGTheme.textPrimary : LGTheme.divider }

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: (parent ? parent.width : 800) - 48
    height: (parent ? parent.height : 600) - 48
    padding: 20
    Overlay.modal: Rectangle { color: LGTheme.scrim }
    background: Rectangle { color: LGTheme.paper; radius: LGTheme.radiusCard }

    Connections {
        target: view.nodes
        function onNodeChanged(key) { if (key === view.selectedNode) view.refreshSelected() }
        function onModelReset() { view.refreshSelected() }
    }

    contentItem: Item {
        // Title, counts and close.
        Row {
            id: titleRow
            spacing: 12
            Text {
                text: "Nodes"
                font.pixelSize: LGTheme.fontTitle
                font.weight: Font.Medium
                color: LGTheme.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            GlassChip { objectName: "nodeCountChip"; text: view.nodes.nodeCount + " NODES" }
            GlassChip {
                objectName: "failedCountChip"
                text: view.nodes.failedCount + " FAILED"
                accentColor: view.nodes.failedCount > 0 ? LGTheme.danger : undefined
            }
            GlassChip { objectName: "passedCountChip"; text: view.nodes.passedCount + " PASSED" }
            GlassChip { objectName: "untestedCountChip"; text: view.nodes.untestedCount + " NO RESULT" }
        }
        Rectangle {
            objectName: "nodeViewClose"
            readonly property bool actionEnabled: true
            anchors.right: parent.right
            width: 32
            height: 32
            radius: LGTheme.radiusPanel
            color: closeMouse.containsMouse ? LGTheme.hoverFill : "transparent"
            Text {
                anchors.centerIn: parent
                text: "close"
                font.family: LGTheme.iconFontFamily
                font.pixelSize: LGTheme.fontHeadline
                color: LGTheme.iconColor
            }
            MouseArea { id: closeMouse; anchors.fill: parent; hoverEnabled: true; onClicked: view.close() }
            Accessible.role: Accessible.Button
            Accessible.name: "Close"
        }

        // Filters.
        Row {
            id: filters
            y: titleRow.height + 14
            spacing: 8
            ComboBox {
                id: stepBox
                objectName: "stepFilter"
                width: 230
                model: [{ id: "", name: "All steps" }].concat(view.nodes.steps.map(s => ({ id: s.id, name: s.id + " " + s.name })))
                textRole: "name"
                valueRole: "id"
                onActivated: view.nodes.stepFilter = currentValue
                // The Material box and its list stand out by their elevation shadow, which
                // Qt Quick's software renderer does not draw (no shader effects): there a
                // hairline outlines them instead.
                readonly property bool shadowless: GraphicsInfo.api === GraphicsInfo.Software
                Rectangle {
                    anchors.fill: parent
                    visible: stepBox.shadowless
                    color: "transparent"
                    radius: 2
                    border.color: LGTheme.outline
                }
                Component.onCompleted: {
                    if (shadowless && popup.background) {
                        popup.background.border.color = LGTheme.outline
                        popup.background.border.width = 1
                    }
                }
            }
            Repeater {
                model: [["all", "All"], ["failed", "Failed"], ["passed", "Passed"], ["untested", "No result"]]
                delegate: GlassButton {
                    required property var modelData
                    objectName: "verdictFilter_" + modelData[0]
                    anchors.verticalCenter: parent.verticalCenter
                    label: modelData[1]
                    accentColor: view.nodes.verdictFilter === modelData[0] ? LGTheme.ink : LGTheme.textMuted
                    tapAction: function() { view.nodes.verdictFilter = modelData[0] }
                }
            }
        }

        Text {
            id: hovered
            objectName: "hoveredNode"
            y: filters.y + filters.height + 8
            text: view.hoveredText.length > 0 ? view.hoveredText
                  : view.nodes.verdictFilter === "all" && view.nodes.stepFilter === "" ? "Every node, coloured by its worst result: red failed, black passed, grey no result yet."
                  : grid.count + " of " + view.nodes.nodeCount + " nodes match the filter."
            font.pixelSize: LGTheme.fontSmall
            color: LGTheme.textSecondary
        }

        // The grid and, beside it, the selected node.
        GridView {
            id: grid
            objectName: "nodeGrid"
            y: hovered.y + hovered.height + 12
            width: parent.width - detail.width - 20
            height: parent.height - y
            cellWidth: 28
            cellHeight: 28
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            model: view.nodes
            reuseItems: true
            // One cell per node: a plain square, nothing else, so that a thousand of them
            // scroll smoothly; one mouse area over the grid finds the cell under the pointer.
            delegate: Rectangle {
                id: cell
                objectName: "nodeCell"
                required property string nodeId
                required property string key
                required property string address
                required property string verdict
                width: 24
                height: 24
                color: view.verdictColour(cell.verdict)
                border.width: view.selectedNode === cell.key ? 3 : 0
                border.color: LGTheme.warning
            }
            MouseArea {
                id: gridMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                // Inside the grid's content: the pointer's position is a content position.
                onClicked: (mouse) => {
                    const cell = grid.itemAtIndex(grid.indexAt(mouse.x, mouse.y))
                    if (cell) view.select(cell.key)
                }
                onPositionChanged: (mouse) => {
                    const cell = grid.itemAtIndex(grid.indexAt(mouse.x, mouse.y))
                    view.hoveredText = cell ? cell.address + " (" + cell.nodeId + ")" : ""
                }
                onExited: view.hoveredText = ""
            }
        }

        Rectangle {
            id: detail
            objectName: "nodeDetail"
            anchors.right: parent.right
            y: grid.y
            width: Math.min(340, parent.width * 0.45)
            height: parent.height - y
            radius: LGTheme.radiusCard
            color: LGTheme.cardFill

            Text {
                visible: view.selectedNode.length === 0
                anchors.centerIn: parent
                width: parent.width - 32
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Click a node to see its address, inventory and results."
                font.pixelSize: LGTheme.fontBody
                color: LGTheme.textSecondary
            }

            // A node has at most a few dozen results: one column in a flickable.
            Flickable {
                id: results
                objectName: "nodeResults"
                visible: view.selectedNode.length > 0
                anchors.fill: parent
                anchors.margins: 14
                clip: true
                contentHeight: detailColumn.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                function positionViewAtBeginning() { contentY = 0 }
                Column {
                    id: detailColumn
                    width: results.width
                    spacing: 4
                    Text {
                        objectName: "nodeAddress"
                        text: view.selected.address || ""
                        font.pixelSize: LGTheme.fontSubtitle
                        font.weight: Font.Medium
                        color: LGTheme.ink
                    }
                    Text {
                        text: (view.selected.nodeId || "") + " \u00B7 " + (view.selected.verdict === "failed" ? "failed"
                              : view.selected.verdict === "passed" ? "all checks passed" : "no result yet")
                        font.pixelSize: LGTheme.fontSmall
                        color: view.selected.verdict === "failed" ? LGTheme.failure : LGTheme.textMuted
                    }
                    Repeater {
                        model: view.selected.inventory || []
                        delegate: Text {
                            required property string modelData
                            width: detailColumn.width
                            text: modelData
                            font.pixelSize: LGTheme.fontSmall
                            color: LGTheme.textPrimary
                            elide: Text.ElideRight
                        }
                    }
                    Text {
                        visible: (view.selected.inventory || []).length === 0
                        text: "No inventory yet."
                        font.pixelSize: LGTheme.fontSmall
                        color: LGTheme.textMuted
                    }
                    Item { width: 1; height: 8 }
                    Repeater {
                        model: view.selected.results || []
                        delegate: Column {
                            required property var modelData
                            width: detailColumn.width
                            spacing: 1
                            Row {
                                spacing: 6
                                Rectangle {
                                    width: 8
                                    height: 8
                                    radius: LGTheme.radiusTiny
                                    color: modelData.failed ? LGTheme.failure : LGTheme.textPrimary
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    text: modelData.testId + "  " + modelData.status
                                    font.pixelSize: LGTheme.fontSmall
                                    font.weight: Font.Medium
                                    color: modelData.failed ? LGTheme.failure : LGTheme.textPrimary
                                }
                                Text {
                                    text: modelData.step
                                    font.pixelSize: LGTheme.fontCaption
                                    color: LGTheme.textMuted
                                }
                            }
                            Text {
                                visible: modelData.reason.length > 0
                                width: parent.width
                                leftPadding: 14
                                text: modelData.reason
                                font.pixelSize: LGTheme.fontCaption
                                color: LGTheme.textSecondary
                                wrapMode: Text.Wrap
                                maximumLineCount: 4
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }
    }
}
