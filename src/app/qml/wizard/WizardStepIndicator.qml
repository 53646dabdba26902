import QtQuick
import VeltoFennor
import VeltoFennor.Core

// "IPs", "Deploy", "Start": a bar per step (32 wide for the current one, 10 otherwise), dark
// for done and current steps, light grey for later ones, its label below. A done step can be
// clicked (or pressed with the keyboard) while nothing is busy.
Row {
    id: indicator
    required property WizardController wizard
    spacing: 16

    Repeater {
        model: ["IPs", "Deploy", "Start"]
        delegate: Item {
            id: item
            required property int index
            required property string modelData
            readonly property bool current: index === indicator.wizard.wizardStep
            readonly property bool done: index < indicator.wizard.wizardStep
            readonly property bool clickable: done && !indicator.wizard.wizardBusy
            objectName: "stepItem_" + modelData
            width: Math.max(label.implicitWidth, 32)
            height: 10 + 6 + label.implicitHeight
            activeFocusOnTab: clickable
            Accessible.role: Accessible.PageTab
            Accessible.name: "Step " + (index + 1) + ": " + modelData + (current ? ", current" : done ? ", done" : "")
            Accessible.onPressAction: go()
            function go() { if (clickable) indicator.wizard.goToStep(index) }
            Keys.onReturnPressed: go()
            Keys.onEnterPressed: go()
            Keys.onSpacePressed: go()

            Rectangle {
                objectName: "stepBar_" + item.modelData
                anchors.horizontalCenter: parent.horizontalCenter
                width: item.current ? 32 : 10
                height: 10
                radius: height / 2
                color: item.current || item.done ? LGTheme.textPrimary : LGTheme.divider
                border.width: item.activeFocus ? 2 : 0
                border.color: LGTheme.accentViolet
                Behavior on width { NumberAnimation { duration: 300 } }
            }
            Text {
                id: label
                y: 16
                anchors.horizontalCenter: parent.horizontalCenter
                text: item.modelData
                font.pixelSize: LGTheme.fontSmall
                font.weight: item.current ? Font.DemiBold : Font.Normal
                color: item.current || item.done ? LGTheme.textPrimary : LGTheme.textMuted
            }
            MouseArea {
                anchors.fill: parent
                enabled: item.clickable
                cursorShape: item.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: item.go()
            }
        }
    }
}
