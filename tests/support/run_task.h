#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>
#include <QCoroTimer>
#include <QEventLoop>
#include <QTimer>

namespace velto::test {

// Outcome of a task run to its end: its value, or the text of the exception it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::optional<std::string> error;
    bool ok() const { return !error.has_value(); }
};
template <>
struct Outcome<void> {
    std::optional<std::string> error;
    bool ok() const { return !error.has_value(); }
};

namespace detail {
template <typename T>
struct Slot {
    Outcome<T> outcome;
    bool done = false;
};

// The slot is shared so that a task still running after the caller gave up writes into
// memory that is still there.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Slot<T>> slot) {
    Outcome<T> *out = &slot->outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (const std::exception &e) {
        out->error = e.what();
    } catch (...) {
        out->error = "unknown exception";
    }
    slot->done = true;
}
}  // namespace detail

// Runs the Qt event loop until the task finishes (or the limit passes, which is reported as
// an error "timed out"). Assert on the outcome outside any coroutine.
template <typename T>
Outcome<T> runTask(QCoro::Task<T> task,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto slot = std::make_shared<detail::Slot<T>>();
    auto wrapper = detail::capture<T>(std::move(task), slot);
    const bool &done = slot->done;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    if (!done) {
        poll.start();
        deadline.start(limit);
        loop.exec();
    }
    if (!done) {
        Outcome<T> late;
        late.error = timedOut ? "timed out" : "not finished";
        return late;
    }
    return std::move(slot->outcome);
}

// Spins the event loop until pred() holds or the limit passes; answers pred().
template <typename Pred>
bool spinUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    if (pred()) return true;
    poll.start();
    deadline.start(limit);
    loop.exec();
    return pred();
}

}  // namespace velto::test
