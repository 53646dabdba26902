import QtQuick
import QtQuick.Controls
import VeltoFennor

// One labelled input of the SSH section: the label above a single-line box 34 high.
Column {
    id: field
    property string label: ""
    property string hint: ""
    property bool obscure: false
    property alias text: input.text
    property alias input: input
    property bool digits: false
    signal accepted()
    signal edited(string text)

    spacing: 4

    Text {
        text: field.label
        font.pixelSize: LGTheme.fontSmall
        font.weight: Font.Medium
        color: LGTheme.textSecondary
    }
    TextField {
        id: input
        objectName: "sshField_" + field.label
        width: field.width
        height: 34
        topPadding: 0
        bottomPadding: 0
        leftPadding: 10
        rightPadding: 10
        verticalAlignment: TextInput.AlignVCenter
        font.pixelSize: LGTheme.fontBody
        placeholderText: field.hint
        echoMode: field.obscure ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        inputMethodHints: field.obscure ? (Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase)
                                        : field.digits ? Qt.ImhDigitsOnly
                                                       : (Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase)
        selectByMouse: true
        Accessible.name: field.label
        Accessible.description: field.hint
        background: Rectangle {
            radius: LGTheme.radiusField
            color: LGTheme.cardFill
            border.width: 1
            border.color: input.activeFocus ? LGTheme.textPrimary : LGTheme.divider
        }
        onAccepted: field.accepted()
        onTextEdited: field.edited(text)
    }
}
