#pragma once

// A sliding window over the nodes of a cluster: at most `window` operations are in progress
// at once, and the next node starts as soon as any one of them has ended. Child processes,
// descriptors and coroutine frames are bounded by the window, not by the node count.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "model/settings.h"

namespace velto {

namespace fan_out_detail {

struct Progress {
    std::size_t next = 0;
    std::exception_ptr failure;
};

template <typename R, typename Job>
QCoro::Task<void> lane(Progress &progress, std::vector<R> &results, Job &job) {
    while (!progress.failure && progress.next < results.size()) {
        const std::size_t i = progress.next++;
        try {
            // Made first and awaited by name: GCC 12 destroys the temporaries of an awaited
            // call expression twice.
            auto task = job(i);
            results[i] = co_await std::move(task);
        } catch (...) {
            if (!progress.failure) progress.failure = std::current_exception();
        }
    }
}

}  // namespace fan_out_detail

// Runs job(i) (a QCoro::Task<R>) for every i in [0, count), at most `window` at once (0 counts
// as 1), and answers the results in index order. Each job's outcome is its own: a job that
// answers a failure leaves the others untouched. A job that throws stops new ones from
// starting; those in progress end, then the first exception is rethrown.
template <typename R, typename Job>
QCoro::Task<std::vector<R>> fanOut(std::size_t count, std::size_t window, Job job) {
    std::vector<R> results(count);
    fan_out_detail::Progress progress;
    const std::size_t lanes = std::min(count, std::max<std::size_t>(window, 1));
    std::vector<QCoro::Task<void>> running;
    running.reserve(lanes);
    for (std::size_t k = 0; k < lanes; ++k) running.push_back(fan_out_detail::lane<R, Job>(progress, results, job));
    for (auto &lane : running) co_await std::move(lane);
    if (progress.failure) std::rethrow_exception(progress.failure);
    co_return results;
}

// The same with the configured window (settings::fanout()).
template <typename R, typename Job>
QCoro::Task<std::vector<R>> fanOut(std::size_t count, Job job) {
    return fanOut<R, Job>(count, settings::fanout(), std::move(job));
}

}  // namespace velto
