pragma Singleton
import QtQuick

// The application palette: one constant record, the same for every view.
QtObject {
    readonly property color bgGradientStart: "#FFF5F5F5"
    readonly property color surface: "#FFFFFFFF"
    readonly property color bgGradientMid: "#FFF5F5F5"
    readonly property color glassBorder: "#0D000000"
    readonly property color accent: "#FF000000"
    readonly property color textPrimary: "#FF1A1A1A"
    readonly property color textSecondary: "#FF555555"
    readonly property color textMuted: "#FF999999"
    readonly property color buttonForeground: "#FF1A1A1A"
    readonly property color warning: "#FFFFB800"
    readonly property color danger: "#FFFF5252"
    readonly property color accentViolet: "#FF7B61FF"
    readonly property color iconColor: "#FF1A1A1A"
    readonly property color divider: "#FFE0E0E0"
    readonly property color scrim: "#80000000"
    readonly property color bgGradientEnd: "#FFF5F5F5"
    readonly property color disabledFill: "#FFCCCCCC"

    // The views' colours, by role.
    readonly property color ink: "#FF000000"              // black fills, markers, display text
    readonly property color inkHover: "#FF333333"         // a black fill under the pointer
    readonly property color paper: "#FFFFFFFF"            // text and glyphs on ink
    readonly property color textStrong: "#FF424242"
    readonly property color textFaint: "#FFBBBBBB"        // timings
    readonly property color textWaiting: "#FFB0B0B0"      // a stage not yet reached
    readonly property color textCursor: "#FF888888"
    readonly property color selection: "#FFD0D0D0"
    readonly property color outline: "#FFDDDDDD"
    readonly property color fieldFill: "#FFF5F5F5"
    readonly property color cardFill: "#FFF7F7F7"
    readonly property color hoverFill: "#FFF0F0F0"
    readonly property color chipBorder: "#FF1A1A2E"
    readonly property color failure: "#FFE53935"          // a failed stage, test or node
    readonly property color failureDark: "#FFB71C1C"
    readonly property color passed: "#FF2E7D32"
    readonly property color suggestion: "#FF009688"       // the suggestion box of an issue
    readonly property color suggestionLight: "#FF4DB6AC"
    readonly property color toastFill: "#E6000000"

    // Derived values.
    readonly property var bgGradientColors: [bgGradientStart, bgGradientMid, bgGradientEnd]
    readonly property color buttonText: withOpacity(buttonForeground, 0.9)
    readonly property color buttonIconEnabled: withOpacity(buttonForeground, 0.8)
    readonly property color buttonTextDisabled: withOpacity(buttonForeground, 0.3)
    function hoverLiftShadow() { return [] }

    // Application fonts; the families are registered by the application at start.
    readonly property string fontFamily: "Plus Jakarta Sans"
    readonly property string monoFontFamily: "Roboto Mono"
    readonly property string iconFontFamily: "Material Icons"

    // Font sizes (pixels), smallest first.
    readonly property int fontCaption: 11      // timings, hints, cell labels
    readonly property int fontSmall: 12
    readonly property int fontBody: 13
    readonly property int fontLabel: 14        // buttons, fields, small icons
    readonly property int fontSubtitle: 16
    readonly property int fontTitle: 18        // card titles, icons
    readonly property int fontHeadline: 20     // dialog and view titles
    readonly property int fontDisplay: 22
    readonly property int fontHero: 28         // the run card's figures

    // Corner radii (pixels); a pill or a circle takes half its height instead.
    readonly property int radiusTiny: 4        // legend swatches, grid cells
    readonly property int radiusField: 8       // text fields, suggestion boxes
    readonly property int radiusBadge: 10
    readonly property int radiusCard: 12       // cards, dialogs, the wizard card
    readonly property int radiusPanel: 16
    readonly property int radiusChip: 20
    readonly property int radiusPill: 22       // 44-high controls

    // Accepts a colour or a colour text.
    function withOpacity(c, opacity) {
        const q = Qt.lighter(c, 1.0)
        return Qt.rgba(q.r, q.g, q.b, opacity)
    }
}
