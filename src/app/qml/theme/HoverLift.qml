import QtQuick

// Lifts its content by one pixel while the pointer is over it. No shadow.
Item {
    id: lift
    default property alias content: body.data
    readonly property bool hovered: hover.hovered
    readonly property var shadows: LGTheme.hoverLiftShadow()

    implicitWidth: body.childrenRect.width
    implicitHeight: body.childrenRect.height

    Item {
        id: body
        width: lift.width
        height: lift.height
        y: lift.hovered ? -1 : 0
        Behavior on y { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
    }

    HoverHandler { id: hover }
}
