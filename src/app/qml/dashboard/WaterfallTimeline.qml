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
            required property var modelData
            required property int index
            readonly property string status: modelData.status
            readonly property bool passed: status === "pass"
            readonly property bool failedStage: status === "fail"
            readonly property bool running: status === "running"
            readonly property bool waiting: !passed && !failedStage && !running
            readonly property bool last: index === waterfall.run.timeline.length - 1
            readonly property color lineColour: failedStage ? "#E53935" : waiting ? "#E0E0E0" : "#000000"
            objectName: "timelineRow_" + modelData.id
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
                    radius: 11
                    color: row.failedStage ? "#E53935" : row.waiting ? "transparent" : "#000000"
                    border.width: row.waiting ? 2 : 0
                    border.color: "#D0D0D0"
                    scale: row.running && !waterfall.run.isPaused ? waterfall.pulse : 1.0
                    readonly property string glyph: row.passed ? "check" : row.failedStage ? "close"
                                                    : row.running ? (waterfall.run.isPaused ? "pause" : "spinner") : ""
                    Text {
                        visible: marker.glyph !== "" && marker.glyph !== "spinner"
                        anchors.centerIn: parent
                        text: marker.glyph
                        font.family: LGTheme.iconFontFamily
                        font.pixelSize: 14
                        color: "#FFFFFF"
                    }
                    Text {
                        visible: marker.glyph === "spinner"
                        anchors.centerIn: parent
                        text: "autorenew"
                        font.family: LGTheme.iconFontFamily
                        font.pixelSize: 14
                        color: "#FFFFFF"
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
                    text: row.modelData.id + "  " + row.modelData.name
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: row.waiting ? "#B0B0B0" : "#000000"
                }
                Text {
                    objectName: "stageMessage"
                    text: row.waiting ? "Waiting..."
                          : row.modelData.message.length > 0 ? row.modelData.message
                          : row.passed ? "Passed" : row.failedStage ? "Failed" : "Running..."
                    font.pixelSize: 12
                    color: row.failedStage ? "#E53935" : "#999999"
                    width: parent.width
                    elide: Text.ElideRight
                }
                Text {
                    // The adaptive isolation of a failed step: its forecast, then its rounds.
                    objectName: "stageIsolation"
                    visible: (row.modelData.isolation || "").length > 0
                    text: row.modelData.isolation || ""
                    font.pixelSize: 11
                    color: "#999999"
                    width: parent.width
                    // Two forecasts (bad nodes, a fault between IPs) need more than one line.
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "stageTiming"
                    // Re-read every second while the run ticks.
                    readonly property real tick: waterfall.run.elapsedMs
                    text: {
                        const start = row.modelData.startMs
                        if (start < 0) return ""
                        if (row.modelData.elapsedMs >= 0)
                            return waterfall.clockText(start) + " \u00B7 " + waterfall.run.formatElapsedMs(row.modelData.elapsedMs)
                        if (row.running)
                            return waterfall.clockText(start) + " \u00B7 " + waterfall.run.formatElapsedMs(Date.now() + 0 * tick - start)
                        return ""
                    }
                    font.pixelSize: 11
                    color: "#BBBBBB"
                    // An empty line still takes one line's height.
                    height: Math.max(implicitHeight, fontMetrics.height)
                    FontMetrics { id: fontMetrics; font.pixelSize: 11 }
                }
            }
        }
    }
}
