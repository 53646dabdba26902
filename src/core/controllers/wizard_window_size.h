#pragma once

namespace velto {

// The height the wizard's window needs: a fixed height per step and state, or, while an error
// is shown, the card's height as the view measured it, within bounds. A change below 2 px is
// ignored so that the window does not follow rounding.
class WizardWindowSize {
public:
    static constexpr double kMinMeasuredHeight = 200;
    static constexpr double kMaxMeasuredHeight = 800;

    // What the height depends on.
    struct State {
        bool uploadStep = true;
        bool hasDraft = false;
        bool sshExpanded = false;
        bool hasError = false;
        bool slurmShown = false;  // the Slurm launcher's row under the SSH settings
    };

    double height() const { return m_height; }
    // The card's laid-out height as the view measured it.
    void setMeasuredCardHeight(double height) { m_measuredCardHeight = height; }
    // Recomputes the height for `state`; true when it changed.
    bool update(const State &state);
    // Forgets the last height, so that the next update reports the height even when equal.
    void forget() { m_height = 0; }

private:
    static double tableHeight(const State &state);

    double m_height = 0.0;
    double m_measuredCardHeight = 0.0;
};

}  // namespace velto
