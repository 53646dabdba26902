import QtQuick

// White rounded surface; with a tint, the tint colour at the tint opacity. Clips its content.
Rectangle {
    id: panel
    property real cornerRadius: 12
    property real padding: 0
    property var tintColor: undefined
    property real tintOpacity: 1.0
    default property alias content: inner.data

    radius: cornerRadius
    clip: true
    color: tintColor === undefined ? LGTheme.surface : LGTheme.withOpacity(tintColor, tintOpacity)
    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: panel.padding
    }
}
