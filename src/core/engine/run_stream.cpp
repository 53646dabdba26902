#include "engine/run_stream.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QObject>

namespace velto {

namespace {
// How long the reader queues events of a stream that never waits before it lets the window
// draw: well within a frame.
constexpr qint64 kReadBudgetMs = 8;
}  // namespace

std::shared_ptr<RunStream> RunStream::create(bool paused) {
    std::shared_ptr<RunStream> self(new RunStream());
    self->m_self = self;
    self->m_paused = paused;
    return self;
}

void RunStream::startReading(QCoro::AsyncGenerator<ValidationEvent> stream, QObject *context) {
    QCoro::Task<void> reading = read(std::move(stream), m_self.lock());
    QCoro::connect(std::move(reading), context, [] {});
}

void RunStream::setPaused(bool paused) {
    m_paused = paused;
    wakeReader();
}

void RunStream::abandon() {
    if (m_abandoned) return;
    m_abandoned = true;
    m_queue->push(Item{Item::abandoned, {}, {}});
    wakeReader();
}

void RunStream::wakeReader() {
    if (!m_readerWaiting || (!m_abandoned && !readerMayGoOn())) return;
    m_readerWaiting = false;
    m_wakeups->push(0);
}

QCoro::Task<void> RunStream::read(QCoro::AsyncGenerator<ValidationEvent> stream, std::shared_ptr<RunStream> self) {
    QElapsedTimer budget;
    budget.start();
    try {
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            if (self->m_abandoned) co_return;
            self->m_queue->push(Item{Item::event, std::move(*it), {}});  // the stream is done with it
            if (budget.elapsed() > kReadBudgetMs) {
                // A stream that never waits (a local one) must not hold the window.
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                budget.restart();
            }
            while (!self->m_abandoned && !self->readerMayGoOn()) {
                self->m_readerWaiting = true;
                co_await self->m_wakeups->next();
            }
            if (self->m_abandoned) co_return;
            co_await ++it;
        }
        if (!self->m_abandoned) self->m_queue->push(Item{Item::end, {}, {}});
    } catch (const std::exception &e) {
        if (!self->m_abandoned) self->m_queue->push(Item{Item::error, {}, e.what()});
    } catch (...) {
        if (!self->m_abandoned) self->m_queue->push(Item{Item::error, {}, "unknown error"});
    }
}

}  // namespace velto
