#include "model/process_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QtDebug>

namespace velto {

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1048576) : std::min<rlim_t>(limit.rlim_max, 1048576);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            qWarning().noquote() << "Cannot raise the open-file limit from" << before << "to" << wanted << ":"
                                 << std::strerror(errno) << "- large clusters may run out of descriptors";
            limit.rlim_cur = before;
        }
    }
    return limit.rlim_cur;
}

}  // namespace velto
