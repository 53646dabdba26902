#pragma once

#include <QByteArray>

#include <string>
#include <string_view>

namespace velto::session {

// A request body checked as JSON without building a tree of it, for the large requests (a
// step's results, a log batch: tens of MB per round). The checks and their refusals are those
// of parseRequestBody: RequestError(422) for text that is not JSON (the same grammar: strict
// numbers, escapes, surrogate pairs, UTF-8 in texts, one optional byte order mark), nested
// deeper than json_decode::kMaxJsonDepth (refused where the deep container opens), not an
// object, or with a NUL character in a key or text (written as \u0000).
//
// text() is the body without the whitespace between tokens (the body itself when it has none),
// so that spans of it are the compact JSON of their values. The helpers below walk that checked
// text: each takes a view that starts at a value and is only valid on text from a BodyText.
class BodyText {
public:
    explicit BodyText(const QByteArray &bytes);

    std::string_view text() const { return m_text; }
    // The value of a member of the top-level object (the last one of that name, as a parsed
    // object keeps it); empty when there is none.
    std::string_view member(std::string_view key) const;

private:
    QByteArray m_bytes;     // shared with the caller's body, which may go first
    std::string m_compact;  // only when the body had whitespace between tokens
    std::string_view m_text;
};

namespace body_text {

// The text of the value that starts at `from` (a view into a BodyText's text).
std::string_view valueAt(std::string_view from);

inline bool isString(std::string_view v) { return !v.empty() && v.front() == '"'; }
inline bool isObject(std::string_view v) { return !v.empty() && v.front() == '{'; }
inline bool isArray(std::string_view v) { return !v.empty() && v.front() == '['; }
inline bool isNull(std::string_view v) { return v == "null"; }

// The text a JSON string stands for (escapes decoded to UTF-8).
std::string decodeString(std::string_view quoted);
// Whether a string value (with its quotes) stands for `plain` (plain has no escapes).
bool stringIs(std::string_view quoted, std::string_view plain);

// Calls f(key, value) for each member of an object, in order; key is the string with quotes.
template <class F>
void forEachMember(std::string_view object, F &&f) {
    std::string_view rest = object.substr(1);
    if (rest.front() == '}') return;
    for (;;) {
        const std::string_view key = valueAt(rest);
        rest.remove_prefix(key.size() + 1);  // the key and ':'
        const std::string_view value = valueAt(rest);
        f(key, value);
        rest.remove_prefix(value.size());
        if (rest.front() != ',') return;
        rest.remove_prefix(1);
    }
}

// Calls f(item) for each item of an array, in order.
template <class F>
void forEachItem(std::string_view array, F &&f) {
    std::string_view rest = array.substr(1);
    if (rest.front() == ']') return;
    for (;;) {
        const std::string_view item = valueAt(rest);
        f(item);
        rest.remove_prefix(item.size());
        if (rest.front() != ',') return;
        rest.remove_prefix(1);
    }
}

// The value of member `key` of an object (the last one of that name); empty when absent.
std::string_view memberOf(std::string_view object, std::string_view key);

}  // namespace body_text

}  // namespace velto::session
