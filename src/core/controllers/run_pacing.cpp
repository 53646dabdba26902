/*
 * Implements the gate's wait, which sleeps on `released` and checks again after each wake, and
 * ties the tick's timer to `ticked`.
 */
#include "controllers/run_pacing.h"

#include <QCoroSignal>
#include <QPointer>

namespace velto {

QCoro::Task<void> PauseGate::wait(std::function<bool()> stillWanted) {
    // The gate may be deleted while the flow is suspended; the null pointer then ends the loop.
    QPointer<PauseGate> self(this);
    while (self && self->m_paused && stillWanted()) co_await qCoro(self.data(), &PauseGate::released);
}

ElapsedTick::ElapsedTick(std::chrono::milliseconds interval, QObject *parent) : QObject(parent) {
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &ElapsedTick::ticked);
}

void ElapsedTick::start() {
    m_timer.stop();
    m_timer.start();
}

}  // namespace velto
