import QtQuick
import VeltoFennor
import VeltoFennor.Core

// The centre panel's column: the run-validation card, the waterfall and its summary.
Column {
    id: centre
    required property PrototypePageState pageState
    spacing: 20

    RunValidationCard {
        width: centre.width
        pageState: centre.pageState
    }
    WaterfallTimeline {
        width: centre.width
        run: centre.pageState.run
    }
    TimelineSummary {
        width: centre.width
        run: centre.pageState.run
    }
}
