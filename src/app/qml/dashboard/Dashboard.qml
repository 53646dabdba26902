import QtQuick
import QtQuick.Controls
import VeltoFennor
import VeltoFennor.Core

// The dashboard: the header, then the body with the centre panel (run card, waterfall and
// summary) and the right column (workflow panel and issue panel). Wide from 800 of width on
// (two columns side by side, each scrolling), narrow below (one scrolling column). `reveal`
// runs from 0 to 1 during the transition from the wizard: the header slides down into place,
// the two body parts slide in from the right, the right column from further away.
Item {
    id: dash
    objectName: "dashboard"
    required property PageController controller
    property real reveal: 1.0

    readonly property real margin: 20
    readonly property bool wideBody: width - 2 * margin >= 800
    readonly property real gap: 16 * reveal

    signal nodeViewRequested()

    DashboardHeader {
        id: header
        objectName: "dashboardHeader"
        controller: dash.controller
        x: dash.margin
        y: dash.margin - 20 * (1 - dash.reveal)
        width: dash.width - 2 * dash.margin
        opacity: dash.reveal
        onNodeViewRequested: dash.nodeViewRequested()
    }

    Item {
        id: body
        x: dash.margin
        y: header.y + header.height + 16 + 20 * (1 - dash.reveal)
        width: dash.width - 2 * dash.margin
        height: dash.height - y - dash.margin

        // Wide form: the centre panel takes what the right column (320) leaves.
        Loader {
            id: wideCentre
            active: dash.wideBody
            width: body.width - 320 - dash.gap
            height: body.height
            x: 60 * (1 - dash.reveal)
            opacity: dash.reveal
            sourceComponent: GlassPanel {
                padding: 20
                Flickable {
                    objectName: "centreScroller"
                    anchors.fill: parent
                    contentHeight: centreWide.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    CentrePanel {
                        id: centreWide
                        width: parent.width
                        controller: dash.controller
                    }
                }
            }
        }

        RightColumn {
            id: rightColumn
            objectName: "rightColumn"
            controller: dash.controller
            width: dash.wideBody ? 320 : body.width
            height: body.height
            x: (dash.wideBody ? body.width - 320 : 0) + 100 * (1 - dash.reveal)
            opacity: dash.reveal
            // Narrow form: the centre panel heads the one scrolling column.
            leading: dash.wideBody ? null : narrowCentre
            leadingGap: dash.gap
        }

        Component {
            id: narrowCentre
            GlassPanel {
                padding: 20
                implicitHeight: centreNarrow.implicitHeight + 40
                opacity: dash.reveal
                transform: Translate { x: 60 * (1 - dash.reveal) - 100 * (1 - dash.reveal) }
                CentrePanel {
                    id: centreNarrow
                    width: parent.width
                    controller: dash.controller
                }
            }
        }
    }
}
