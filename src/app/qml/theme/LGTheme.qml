pragma Singleton
import QtQuick

// The application palette: one constant record, the same for every view.
QtObject {
    readonly property color bgGradientStart: "#FFF5F5F5"
    readonly property color surface: "#FFFFFFFF"
    readonly property color bgGradientMid: "#FFF5F5F5"
    readonly property color surfaceAlt: "#FFFFFFFF"
    readonly property real glassTintOpacity: 0.08
    readonly property color glassBorder: "#0D000000"
    readonly property color glassHighlight: "#00000000"
    readonly property color accent: "#FF000000"
    readonly property color textPrimary: "#FF1A1A1A"
    readonly property color textSecondary: "#FF555555"
    readonly property color textMuted: "#FF999999"
    readonly property color buttonFill: "#FF000000"
    readonly property color buttonBorder: "#FF000000"
    readonly property color buttonForeground: "#FF1A1A1A"
    readonly property color warning: "#FFFFB800"
    readonly property color danger: "#FFFF5252"
    readonly property color neutralSilver: "#FFC0C0C0"
    readonly property color chipAccent: "#FF000000"
    readonly property color progressActive: "#FF000000"
    readonly property color attention: "#FFFFB800"
    readonly property color accentViolet: "#FF7B61FF"
    readonly property real hoverTintOpacity: 0.08
    readonly property real borderOpacity: 0.15
    readonly property color iconColor: "#FF1A1A1A"
    readonly property color divider: "#FFE0E0E0"
    readonly property color scrim: "#80000000"
    readonly property color bgGradientEnd: "#FFF5F5F5"
    readonly property color disabledFill: "#FFCCCCCC"
    readonly property color disabledForeground: "#FF999999"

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

    // Accepts a colour or a colour text.
    function withOpacity(c, opacity) {
        const q = Qt.lighter(c, 1.0)
        return Qt.rgba(q.r, q.g, q.b, opacity)
    }
}
