import QtQuick

// Near-white rounded box (#F5F5F5 at 90 % unless tinted). With a left edge, only the left
// side is drawn in the edge's colour and width, and the box keeps its rounded corners.
Item {
    id: box
    property real cornerRadius: 12
    property real padding: 0
    property var tintColor: undefined
    property real tintOpacity: 0.9
    property var leftEdge: undefined   // { color, width }
    default property alias content: inner.data

    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    Rectangle {
        id: shape
        anchors.fill: parent
        radius: box.cornerRadius
        clip: true
        color: LGTheme.withOpacity(box.tintColor === undefined ? LGTheme.fieldFill : box.tintColor, box.tintOpacity)

        Rectangle {
            objectName: "leftEdge"
            visible: box.leftEdge !== undefined
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: box.leftEdge !== undefined ? box.leftEdge.width : 0
            color: box.leftEdge !== undefined ? box.leftEdge.color : "transparent"
        }
    }

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: box.padding
    }
}
