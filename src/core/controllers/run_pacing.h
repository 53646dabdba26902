#pragma once

#include <chrono>
#include <functional>

#include <QCoroTask>
#include <QObject>
#include <QTimer>

namespace velto {

// The pause of a run: while it is closed the run's flow holds its next event.
class PauseGate : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isPaused() const { return m_paused; }
    // Opens or closes the gate; the waiting flow sees it at the next wake().
    void setPaused(bool paused) { m_paused = paused; }
    // Wakes the waiting flow: it goes on when the gate is open or it is no longer wanted.
    void wake() { emit released(); }
    // Returns once the gate is open, or at a wake-up once `stillWanted` answers false.
    QCoro::Task<void> wait(std::function<bool()> stillWanted);

signals:
    // The waiting flow is woken.
    void released();

private:
    bool m_paused = false;
};

// The elapsed-time tick of a run: `ticked` every interval while it runs.
class ElapsedTick : public QObject {
    Q_OBJECT

public:
    explicit ElapsedTick(std::chrono::milliseconds interval, QObject *parent = nullptr);

    // (Re)starts the tick from now.
    void start();
    void stop() { m_timer.stop(); }
    bool isRunning() const { return m_timer.isActive(); }

signals:
    void ticked();

private:
    QTimer m_timer;
};

}  // namespace velto
