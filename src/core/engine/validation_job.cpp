#include "engine/validation_job.h"

#include <chrono>

#include <QCoroTimer>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/coordinator.h"
#include "model/settings.h"

namespace velto {

QCoro::Task<ValidationJobOutcome> runValidationJob(ValidationJob job,
                                                   std::function<void(const ValidationEvent &)> onEvent) {
    A2aClient a2a;
    CloudClient cloud(job.cloudUrl ? QString::fromStdString(*job.cloudUrl) : settings::cloudBaseUrl());
    if (job.cloudToken) cloud.setBearerToken(QString::fromStdString(*job.cloudToken));
    ValidationCoordinator coordinator(a2a, cloud, job.round, job.sessionId, job.clusterIps, job.workerUrls);
    if (job.isolation)
        if (const auto mode = isolation::modeFromText(*job.isolation)) coordinator.setIsolation(*mode);
    if (job.isolationGroups)
        coordinator.setIsolation(coordinator.isolationMode(), isolation::Options{*job.isolationGroups, *job.isolationGroups});
    ValidationJobOutcome outcome;
    try {
        auto events = coordinator.execute();
        auto it = co_await events.begin();
        while (it != events.end()) {
            const ValidationEvent &event = *it;
            if (onEvent) onEvent(event);
            if (event.type == event_type::validationComplete)
                outcome.passed = event.status == std::optional<std::string>("pass");
            co_await ++it;
        }
    } catch (const std::exception &e) {
        outcome.error = e.what();
        outcome.passed = false;
    }
    a2a.close();
    cloud.close();
    // The clients are locals of this coroutine, which was last resumed from one of their
    // replies' finished signal: leave that signal first, so that destroying the clients at the
    // end of the coroutine does not delete a reply while it is still being emitted.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return outcome;
}

}  // namespace velto
