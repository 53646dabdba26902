// Feeds arbitrary bytes to the report's event reader, line by line as `fennor-cli report`
// reads an events file. A line is an event or refused with a reason; an exception that
// escapes, a crash, a stack overflow, a leak or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reporting/event_line.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        std::string error;
        const auto event = parseEventLine(line, error);
        if (event) {
            if (!error.empty()) std::abort();
            // A type this build knows writes back its own name.
            if (event->type != EventType::other && eventTypeOf(wireName(event->type)) != event->type) std::abort();
            // A test result is read from any data without throwing.
            if (event->type == EventType::testResult) (void)TestResult::of(*event).toJson();
            if (!event->data.is_null() && !event->data.is_object()) std::abort();
            (void)toJson(*event).dump(-1, ' ', false, Json::error_handler_t::replace);
        } else if (error.empty()) {
            std::abort();
        }
        start = end + 1;
    }
    return 0;
}
