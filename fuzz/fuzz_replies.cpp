// Feeds arbitrary bytes to every parser of agent and cloud replies. The first byte picks the
// parser; the rest is the reply body. A parser may only fail with the exception kinds the
// clients promise (A2aException, CloudException, FormatError, TypeError); anything else that
// escapes, and every crash, leak or undefined behaviour, is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/a2a/a2a_models.h"
#include "clients/cloud/cloud_wire.h"
#include "model/net_errors.h"

using namespace velto;

namespace {
void consume(const A2aMessage &message) {
    if (auto data = message.firstData()) (void)data->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto text = message.firstText()) (void)text->size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char *>(bytes + 1), size - 1);
    try {
        switch (bytes[0] % 4) {
        case 0: {
            const AgentCard card = a2a_wire::decodeAgentCard(body);
            for (const auto &skill : card.skills) (void)skill.tags;
            break;
        }
        case 1: consume(a2a_wire::decodeSendMessageReply(body)); break;
        case 2: {
            const Json reply = cloud_wire::decodeObject(body);
            try {
                (void)cloud_wire::integerOrZero(reply, "inserted");
            } catch (const TypeError &) {
            }
            (void)cloud_wire::objectListOrEmpty(reply, "suggestions");
            break;
        }
        case 3: (void)cloud_wire::postFailureDetail(422, body); break;
        }
    } catch (const A2aException &) {
    } catch (const CloudException &) {
    } catch (const FormatError &) {
    } catch (const TypeError &) {
    }
    return 0;
}
