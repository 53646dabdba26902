import QtQuick

// Hands the palette down to everything placed inside it. The palette never changes while the
// application runs, so nothing below ever needs to be told of a change.
Item {
    id: scope
    readonly property QtObject theme: LGTheme
    default property alias content: holder.data

    Item {
        id: holder
        anchors.fill: parent
    }
}
