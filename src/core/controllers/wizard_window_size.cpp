#include "controllers/wizard_window_size.h"

#include <algorithm>
#include <cmath>

namespace velto {

double WizardWindowSize::tableHeight(const State &state) {
    if (!state.uploadStep) return 340;
    // The Slurm row needs 16 px more than the SSH section leaves free.
    const double slurm = state.sshExpanded && state.slurmShown ? 16 : 0;
    if (state.hasDraft) return state.sshExpanded ? 640 + slurm : 452;
    return state.sshExpanded ? 568 + slurm : 380;
}

bool WizardWindowSize::update(const State &state) {
    double height = 0;
    if (state.hasError) {
        // An error text has no fixed room: the window follows the card's content.
        if (m_measuredCardHeight <= 0) return false;
        height = std::clamp(m_measuredCardHeight, kMinMeasuredHeight, kMaxMeasuredHeight);
    } else {
        height = tableHeight(state);
    }
    if (std::abs(height - m_height) < 2) return false;
    m_height = height;
    return true;
}

}  // namespace velto
