import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The waterfall: one row per stage with its marker, the line to the next stage, its title,
// message and timing.
Column {
    id: waterfall
    objectName: "waterfall"
    required property RunController run
    spacing: 0

    // The running marker's pulse: from 1.0 to 1.2 over 900 ms and back, for as long as the
    // dashboard is shown.
    property real pulse: 1.0
    SequentialAnimation on pulse {
        loops: Animation.Infinite
        running: true
        NumberAnimation { from: 1.0; to: 1.2; duration: 900 }
        NumberAnimation { from: 1.2; to: 1.0; duration: 900 }
    }

    function clockText(ms) { return Qt.formatTime(new Date(ms), "hh:mm:ss") }

    Repeater {
        model: waterfall.run.timeline
        delegate: Row {
            id: row
            required property int index
            required property string stepId
            required property string name
            required property string status
            required property string message
            required property string isolation
            required property real startMs
            required property real elapsedMs
            readonly property bool passed: status === "pass"
            readonly property bool failedStage: status === "fail"
            readonly property bool running: status === "running"
            readonly property bool waiting: !passed && !failedStage && !running
            readonly property bool last: index === waterfall.run.timeline.count - 1
            readonly property color lineColour: failedStage ? LGTheme.failure : waiting ? LGTheme.divider : LGTheme.ink
            objectName: "timelineRow_" + stepId
            spacing: 14
            width: waterfall.width

            Item {
                width: 22
                height: Math.max(texts.height, 22 + (row.last ? 0 : 54))
                Rectangle {
                    id: marker
                    objectName: "marker"
                    width: 22
                    height: 22
                    radius: height / 2
                    color: row.failedStage ? LGTheme.failure : row.waiting ? "transparent" : LGTheme.ink
                    border.width: row.waiting ? 2 : 0
                    border.color: LGTheme.selection
                    scale: row.running && !waterfall.run.isPaused ? waterfall.pulse : 1.0
                    readonly property string glyph: row.passed ? "check" : row.failedStage ? "close"
                                                    : row.running ? (waterfall.run.isPaused ? "pause" : "spinner") : ""
                    Text {
                        visible: marker.glyph !== "" && marker.glyph !== "spinner"
                        anchors.centerIn: parent
                        text: marker.glyph
                        font.family: LGTheme.iconFontFamily
                        font.pixelSize: LGTheme.fontLabel
                        color: LGTheme.paper
                    }
                    Text {
                        visible: marker.glyph === "spinner"
                        anchors.centerIn: parent
                        text: "autorenew"
                        font.family: LGTheme.iconFontFamily
                        font.pixelSize: LGTheme.fontLabel
                        color: LGTheme.paper
                        RotationAnimator on rotation {
                            running: marker.glyph === "spinner"
                            from: 0; to: 360; duration: 1000; loops: Animation.Infinite
                        }
                    }
                }
                Rectangle {
                    objectName: "connector"
                    visible: !row.last
                    x: 10
                    y: 22
                    width: 2
                    height: 54
                    color: row.lineColour
                }
            }

            Column {
                id: texts
                width: row.width - 36
                spacing: 2
                Text {
                    objectName: "stageTitle"
                    text: row.stepId + "  " + row.name
                    font.pixelSize: LGTheme.fontLabel
                    font.weight: Font.Medium
                    color: row.waiting ? LGTheme.textWaiting : LGTheme.ink
                }
                Text {
                    objectName: "stageMessage"
                    text: row.waiting ? "Waiting..."
                          : row.message.length > 0 ? row.message
                          : row.passed ? "Passed" : row.failedStage ? "Failed" : "Running..."
                    font.pixelSize: LGTheme.fontSmall
                    color: row.failedStage ? LGTheme.failure : LGTheme.textMuted
                    width: parent.width
                    elide: Text.ElideRight
                }
                Text {
                    // The isolation of a failed step: the nodes the halving named, or the
                    // adaptive search's forecast, then its rounds.
                    objectName: "stageIsolation"
                    visible: row.isolation.length > 0
                    text: row.isolation
                    font.pixelSize: LGTheme.fontCaption
                    color: LGTheme.textMuted
                    width: parent.width
                    // Two forecasts (bad nodes, a fault between IPs) need more than one line.
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "stageTiming"
                    // Re-read every second while the run ticks.
                    readonly property real tick: waterfall.run.elapsedMs
                    text: {
                        const start = row.startMs
                        if (start < 0) return ""
                        if (row.elapsedMs >= 0)
                            return waterfall.clockText(start) + " \u00B7 " + waterfall.run.formatElapsedMs(row.elapsedMs)
                        if (row.running)
                            return waterfall.clockText(start) + " \u00B7 " + waterfall.run.formatElapsedMs(Date.now() + 0 * tick - start)
                        return ""
                    }
                    font.pixelSize: LGTheme.fontCaption
                    color: LGTheme.textFaint
                    // An empty line still takes one line's height.
                    height: Math.max(implicitHeight, fontMetrics.height)
                    FontMetrics { id: fontMetrics; font.pixelSize: LGTheme.fontCaption }
                }
            }
        }
    }
}
