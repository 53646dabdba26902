#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/json_decode.h"
#include "session/body_text.h"
#include "session/request_body.h"
#include "session/session_error.h"

using namespace velto;
using velto::session::BodyText;
using velto::session::RequestError;

namespace {

struct Outcome {
    int status = 200;
    std::string detail;
    Json value;
};

// The body as the tree parser reads it, with the refusals the service gave before its bodies
// went through BodyText: the reference the text reader is held to.
Outcome reference(const std::string &text) {
    std::optional<Json> body;
    try {
        body = json_decode::parseLimited(text);
    } catch (const json_decode::JsonTooDeep &) {
        return {422, "the body is nested deeper than 64 levels", {}};
    }
    if (!body) return {422, "the body is not JSON", {}};
    if (!body->is_object()) return {422, "the body must be a JSON object", {}};
    std::vector<const Json *> pending{&*body};
    while (!pending.empty()) {
        const Json *value = pending.back();
        pending.pop_back();
        if (value->is_string() && value->get_ref<const std::string &>().find('\0') != std::string::npos)
            return {422, "texts may not contain NUL characters", {}};
        if (value->is_object())
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (it.key().find('\0') != std::string::npos) return {422, "texts may not contain NUL characters", {}};
                pending.push_back(&it.value());
            }
        else if (value->is_array())
            for (const Json &item : *value) pending.push_back(&item);
    }
    return {200, {}, std::move(*body)};
}

Outcome parsed(const std::string &text) {
    try {
        return {200, {}, session::parseRequestBody(QByteArray::fromStdString(text))};
    } catch (const RequestError &e) {
        return {e.status(), e.what(), {}};
    }
}

Outcome scanned(const std::string &text) {
    try {
        const BodyText body(QByteArray::fromStdString(text));
        return {200, {}, Json::parse(body.text())};
    } catch (const RequestError &e) {
        return {e.status(), e.what(), {}};
    }
}

}  // namespace

// The text reader refuses exactly what the tree parser refuses, with the same detail, and its
// compact text is the same value; every body, large or small, goes through it.
TEST(BodyText, AcceptsAndRefusesAsTheParsedBody) {
    const std::vector<std::string> bodies = {
        // accepted, in several spellings
        R"({"a":1})", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\":{ } } ", "\xEF\xBB\xBF{\"a\":\"x y\"}",
        R"({"s":"\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"})", R"({"n":[0,-0,1.5,-2.25e-3,1E+2,1e-400,0.0001e-330,18446744073709551616]})",
        R"({"l":[true,false,null],"e":[],"o":{}})", "{\"u\":\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}",
        R"({"dup":1,"dup":2})", "{\"d\":" + std::string(63, '[') + std::string(63, ']') + "}",
        // not JSON
        "", " ", "{", R"({"a":1,})", R"({"a":1}x)", R"({"a":1}{})", R"({'a':1})", R"({"a":01})", R"({"a":-})",
        R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":+1})", R"({"a":tru})", R"({"a":nul})", R"({a:1})",
        R"({"a" 1})", R"({"a":[1 2]})", R"({"a":"\x"})", R"({"a":"\u12G4"})", R"({"a":"\uDE00"})",
        R"({"a":"\uD83D"})", R"({"a":"\uD83Dx"})", R"({"a":"\uD83D\u0041"})", "{\"a\":\"tab\there\"}",
        "{\"a\":\"\xC0\x80\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE2\x82\"}",
        R"({"a":1e400})", R"({"a":-1.5E+309})", R"({"a":0.001e312})", "{\"a\":" + std::string(400, '9') + "}",
        "{\"a\":\"\x80\"}", "{\"a\":\"\xFF\"}", "{\"a\":\"open", "\xEF\xBB{}", "{\"a\":1}\xEF\xBB\xBF",
        // too deep, and a fault before the deep part
        "{\"d\":" + std::string(64, '[') + std::string(64, ']') + "}",
        "{\"d\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"x\":1}",
        "{\"x\":1,,\"d\":" + std::string(100, '[') + std::string(100, ']') + "}",
        // not an object, NUL characters
        "[1]", "\"text\"", "3", R"({"a":"x\u0000y"})", R"({"a\u0000":1})", R"([{"a":"\u0000"}])",
    };
    for (const std::string &body : bodies) {
        const Outcome want = reference(body), got = scanned(body), small = parsed(body);
        const std::string shown = body.size() > 80 ? body.substr(0, 80) + "..." : body;
        EXPECT_EQ(got.status, want.status) << shown << ": " << got.detail << " / " << want.detail;
        EXPECT_EQ(got.detail, want.detail) << shown;
        EXPECT_EQ(got.value.dump(), want.value.dump()) << shown;
        EXPECT_EQ(small.detail, want.detail) << shown;
        EXPECT_EQ(small.value.dump(), want.value.dump()) << shown;
    }
    // A NUL byte outside a text: a parser of NUL-terminated text stops there and would take
    // the object before it; the body is not JSON.
    for (const std::string body : {std::string("{\"a\":1}\0{", 9), std::string("{\"a\":\0}", 7)}) {
        EXPECT_EQ(scanned(body).detail, "the body is not JSON");
        EXPECT_EQ(parsed(body).detail, "the body is not JSON");
    }
}

// The walk over a checked body finds members as a parsed object keeps them: the last of two
// of a name, a key written with escapes, values of every kind with their exact text.
TEST(BodyText, MembersAndItemsAreTheirValuesText) {
    using namespace session::body_text;
    const BodyText body(QByteArray(R"( { "results" : [ {"t":"a\"]}"}, [1,[2]], -1.5e3, null, "x,y" ],
                                       "\u0072ound": 3, "round": 4, "s": "caf\u00e9" } )"));
    EXPECT_EQ(body.member("round"), "4");
    EXPECT_EQ(body.member("missing"), "");
    EXPECT_EQ(decodeString(body.member("s")), "caf\xC3\xA9");
    EXPECT_TRUE(stringIs(body.member("s"), "caf\xC3\xA9"));
    std::vector<std::string> items;
    forEachItem(body.member("results"), [&](std::string_view item) { items.emplace_back(item); });
    EXPECT_EQ(items, (std::vector<std::string>{R"({"t":"a\"]}"})", "[1,[2]]", "-1.5e3", "null", R"("x,y")"}));
    EXPECT_EQ(memberOf(items[0], "t"), R"("a\"]}")");
}
