// The one reader of outside JSON text, as its three kinds of caller see it: the value or
// nothing (requests), the value or a discarded one (tool and workload output, stored rows), the
// value or a reason (replies). The depth limit's own cases are in session_hostile_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.h"

using velto::json_text::parseLimited;
using velto::json_text::parseOrDiscarded;
using velto::json_text::parseOrThrow;
using velto::json_text::ParseError;
using velto::json_text::TooDeep;

TEST(JsonText, EveryEntryPointAgreesAndNamesTheReason) {
    const auto nest = [](int depth) { return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']'); };
    struct Case {
        const char *what;
        std::string text;
        const char *outcome;  // "parsed", "too deep", "not JSON"
        const char *reason;   // parseOrThrow's text, for the two refusals
    };
    const std::vector<Case> cases = {
        {"an object", R"({"status":"passed","v":[1,2]})", "parsed", ""},
        {"a bare number", "42", "parsed", ""},
        {"64 levels", nest(64), "parsed", ""},
        {"65 levels", nest(65), "too deep", "nested deeper than 64 levels"},
        {"70,000 levels, the agent's hostile request", nest(70000), "too deep", "nested deeper than 64 levels"},
        {"empty text", "", "not JSON", "parse error at line 1, column 1: syntax error while parsing value"},
        {"a line cut short", R"({"status":"pass)", "not JSON", "parse error at line 1, column 16: "},
        {"trailing text", "{} x", "not JSON", "parse error at line 1, column 4: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string outcome;
        try {
            outcome = parseLimited(c.text) ? "parsed" : "not JSON";
        } catch (const TooDeep &) {
            outcome = "too deep";
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(parseOrDiscarded(c.text).is_discarded(), outcome != "parsed");
        if (outcome == "parsed") {
            EXPECT_EQ(parseOrThrow(c.text), *parseLimited(c.text));
            EXPECT_EQ(parseOrDiscarded(c.text), *parseLimited(c.text));
            continue;
        }
        try {
            parseOrThrow(c.text);
            ADD_FAILURE() << "no ParseError";
        } catch (const ParseError &e) {
            const std::string reason = e.what();
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
            EXPECT_EQ(reason.find("json.exception"), std::string::npos) << reason;  // the parser's tag is cut off
        }
    }
}

// The limit is the caller's: a tighter one refuses what the default takes.
TEST(JsonText, ACallersLimitIsKept) {
    const std::string three = "[[[1]]]";
    EXPECT_TRUE(parseLimited(three, 3));
    EXPECT_THROW(parseLimited(three, 2), TooDeep);
    EXPECT_TRUE(parseOrDiscarded(three, 2).is_discarded());
    EXPECT_THROW(parseOrThrow(three, 2), ParseError);
}
