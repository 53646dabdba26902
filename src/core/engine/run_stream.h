#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include "engine/result_channel.h"
#include "model/validation_event.h"

class QObject;

namespace velto {

// One run's link between its event stream and the code that applies the events. The stream is
// read by a task of its own, which queues the events here; the consumer takes them with next().
// The reader runs at most kReadAhead events ahead and stops reading while the run is paused,
// so a paused run holds its stream as it would if the consumer read it itself. abandon() wakes
// the consumer at once; the reader ends at once when it waits, else at the stream's next
// event, and leaving the stream cancels the run's remaining work.
class RunStream {
public:
    // What the consumer takes: an event, the stream's end, its error, or the run's abandonment.
    struct Item {
        enum Kind { event, end, error, abandoned } kind = event;
        ValidationEvent value;
        std::string errorText;
    };

    // How many events the reader may queue ahead of the consumer.
    static constexpr std::size_t kReadAhead = 4096;

    // A run's link, paused from the start when asked; it may be abandoned before it reads.
    static std::shared_ptr<RunStream> create(bool paused);
    // Starts reading `stream` in its own task (tied to `context`); once per link.
    void startReading(QCoro::AsyncGenerator<ValidationEvent> stream, QObject *context);

    void setPaused(bool paused);
    // The run is given up: the consumer's wait ends with an `abandoned` item, nothing more is
    // queued.
    void abandon();
    bool isAbandoned() const { return m_abandoned; }
    // Whether an item waits for the consumer.
    bool hasQueued() const { return !m_queue->empty(); }

    class NextAwaiter {
    public:
        NextAwaiter(std::shared_ptr<RunStream> stream)
            : m_stream(stream), m_inner(stream->m_queue->next()) {}
        bool await_ready() const noexcept { return m_inner.await_ready(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { m_inner.await_suspend(handle); }
        Item await_resume() {
            Item item = m_inner.await_resume();
            m_stream->wakeReader();
            return item;
        }

    private:
        std::shared_ptr<RunStream> m_stream;
        detail::ResultChannel<Item>::NextAwaiter m_inner;
    };
    // Awaits the next item (at once when one is queued); taking it lets the reader go on.
    NextAwaiter next() { return NextAwaiter(m_self.lock()); }

private:
    RunStream() = default;
    static QCoro::Task<void> read(QCoro::AsyncGenerator<ValidationEvent> stream, std::shared_ptr<RunStream> self);
    bool readerMayGoOn() const { return !m_paused && m_queue->size() < kReadAhead; }
    void wakeReader();

    std::weak_ptr<RunStream> m_self;
    bool m_abandoned = false;
    bool m_paused = false;
    bool m_readerWaiting = false;
    std::shared_ptr<detail::ResultChannel<Item>> m_queue = std::make_shared<detail::ResultChannel<Item>>();
    std::shared_ptr<detail::ResultChannel<int>> m_wakeups = std::make_shared<detail::ResultChannel<int>>();
};

}  // namespace velto
