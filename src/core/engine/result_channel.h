#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

namespace velto::detail {

// Hands values from concurrently running tasks to one awaiting consumer, in the order they
// are pushed. The consumer is resumed from the event loop, never from inside push(), so a
// producer's call stack never runs the consumer's code. Shared by producers and consumer
// through a shared_ptr; a consumer destroyed while waiting is simply not resumed.
template <typename T>
class ResultChannel : public std::enable_shared_from_this<ResultChannel<T>> {
public:
    void push(T value) {
        m_items.push_back(std::move(value));
        if (m_waiter && !m_resumePosted) {
            m_resumePosted = true;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self = this->shared_from_this()] {
                    self->m_resumePosted = false;
                    if (auto waiter = std::exchange(self->m_waiter, nullptr)) waiter.resume();
                },
                Qt::QueuedConnection);
        }
    }

    class NextAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<ResultChannel> channel) : m_channel(std::move(channel)) {}
        NextAwaiter(NextAwaiter &&) noexcept = default;
        ~NextAwaiter() {
            // Destroyed while suspended (the consumer's frame went away): forget the waiter.
            if (m_channel && m_suspended && m_channel->m_waiter == m_handle) m_channel->m_waiter = nullptr;
        }
        bool await_ready() const noexcept { return !m_channel->m_items.empty(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept {
            m_handle = handle;
            m_suspended = true;
            m_channel->m_waiter = handle;
        }
        T await_resume() {
            m_suspended = false;
            T value = std::move(m_channel->m_items.front());
            m_channel->m_items.pop_front();
            return value;
        }

    private:
        std::shared_ptr<ResultChannel> m_channel;
        std::coroutine_handle<> m_handle;
        bool m_suspended = false;
    };

    bool empty() const { return m_items.empty(); }
    std::size_t size() const { return m_items.size(); }

    // Awaits the next value (at once when one is queued).
    NextAwaiter next() { return NextAwaiter(this->shared_from_this()); }

private:
    std::deque<T> m_items;
    std::coroutine_handle<> m_waiter;
    bool m_resumePosted = false;
};

}  // namespace velto::detail
