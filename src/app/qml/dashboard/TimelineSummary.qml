import QtQuick
import VeltoFennor
import VeltoFennor.Core

// When the run started and how long it runs, then the ROUND, PROGRESS and ISSUES chips.
Column {
    id: summary
    objectName: "timelineSummary"
    required property RunController run
    spacing: 10

    readonly property int progressPercent: Math.round(Math.max(0, Math.min(1, run.progress)) * 100)
    readonly property int issueCount: run.issues.count

    Row {
        objectName: "startedRow"
        spacing: 16
        opacity: summary.run.runStartedAtMs >= 0 ? 1 : 0
        Row {
            spacing: 4
            Text { text: "schedule"; font.family: LGTheme.iconFontFamily; font.pixelSize: LGTheme.fontLabel; color: LGTheme.textPrimary }
            Text {
                objectName: "startedText"
                text: summary.run.runStartedAtMs >= 0
                      ? "Started " + Qt.formatTime(new Date(summary.run.runStartedAtMs), "hh:mm:ss")
                      : "Started --:--:--"
                font.pixelSize: LGTheme.fontSmall
                color: LGTheme.textPrimary
            }
        }
        Row {
            spacing: 4
            Text { text: "timer"; font.family: LGTheme.iconFontFamily; font.pixelSize: LGTheme.fontLabel; color: LGTheme.textPrimary }
            Text {
                objectName: "elapsedText"
                text: "Elapsed " + summary.run.formatElapsedMs(summary.run.elapsedMs)
                font.pixelSize: LGTheme.fontSmall
                color: LGTheme.textPrimary
            }
        }
    }

    Flow {
        width: summary.width
        spacing: 8
        GlassChip {
            objectName: "roundChip"
            text: "ROUND " + summary.run.round
        }
        GlassChip {
            objectName: "progressChip"
            text: "PROGRESS " + summary.progressPercent + "%"
            accentColor: summary.progressPercent >= 100 ? LGTheme.textPrimary : undefined
        }
        GlassChip {
            objectName: "issuesChip"
            text: summary.issueCount === 0 ? "NO ISSUES"
                  : summary.issueCount + " ISSUE" + (summary.issueCount > 1 ? "S" : "")
            accentColor: summary.issueCount === 0 ? LGTheme.textPrimary : LGTheme.danger
        }
    }
}
