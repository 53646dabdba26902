import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The centre panel's column: the run-validation card, the waterfall and its summary.
Column {
    id: centre
    required property PageController controller
    spacing: 20

    RunValidationCard {
        width: centre.width
        controller: centre.controller
    }
    WaterfallTimeline {
        width: centre.width
        run: centre.controller.run
    }
    TimelineSummary {
        width: centre.width
        run: centre.controller.run
    }
}
