#include "session/body_text.h"

#include <array>
#include <charconv>
#include <cstring>

#include "model/json_decode.h"
#include "session/session_error.h"

namespace velto::session {

namespace {

// Internal signals of Checker, which the BodyText constructor turns into RequestError texts.
struct NotJson {};
struct TooDeep {};

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A strict reader of the whole text that builds nothing: it stops at the first fault, or at
// the first container that opens inside kMaxJsonDepth others, in the order of the text.
class Checker {
public:
    Checker(const unsigned char *p, const unsigned char *end) : m_p(p), m_end(end) {}

    // A leading byte order mark counts as loose, so that compact() strips it; anything but
    // whitespace after the value is a fault.
    void document() {
        if (m_end - m_p >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF) {
            m_p += 3;
            m_loose = true;
        }
        space();
        value();
        space();
        if (m_p != m_end) throw NotJson{};
    }
    bool sawNul() const { return m_nul; }
    // Whether anything lies between the tokens (whitespace, a byte order mark).
    bool loose() const { return m_loose; }

private:
    void space() {
        while (m_p < m_end && isSpace(*m_p)) {
            ++m_p;
            m_loose = true;
        }
    }
    // Running out of text wherever a token is expected throws here, so any truncated body is
    // NotJson.
    unsigned char peek() const {
        if (m_p >= m_end) throw NotJson{};
        return *m_p;
    }
    void value() {
        switch (peek()) {
        case '{': container('}'); break;
        case '[': container(']'); break;
        case '"': string(); break;
        case 't': literal("true"); break;
        case 'f': literal("false"); break;
        case 'n': literal("null"); break;
        default: number();
        }
    }
    void container(unsigned char close) {
        // m_depth counts the containers open around this one. The check comes before the
        // increment, so a container that opens with kMaxJsonDepth already open is refused.
        if (m_depth >= json_decode::kMaxJsonDepth) throw TooDeep{};
        ++m_depth;
        ++m_p;
        space();
        // An empty container closes at once; otherwise every member needs a value. A trailing
        // comma, as in [1,], fails when number() meets the ] and digits() finds none.
        if (peek() == close) {
            ++m_p;
            --m_depth;
            return;
        }
        for (;;) {
            if (close == '}') {
                if (peek() != '"') throw NotJson{};
                string();
                space();
                if (peek() != ':') throw NotJson{};
                ++m_p;
                space();
            }
            value();
            space();
            const unsigned char c = peek();
            ++m_p;
            if (c == close) break;
            if (c != ',') throw NotJson{};
            space();
        }
        --m_depth;
    }
    void literal(const char *word) {
        const std::size_t n = std::strlen(word);
        if (std::size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0) throw NotJson{};
        m_p += n;
    }
    bool digit() const { return m_p < m_end && *m_p >= '0' && *m_p <= '9'; }
    void digits() {
        if (!digit()) throw NotJson{};
        while (digit()) ++m_p;
    }
    void number() {
        const unsigned char *const start = m_p;
        if (*m_p == '-') ++m_p;
        const unsigned char *const integer = m_p;
        // A leading 0 stands alone: in 01 the 1 is left over and the enclosing reader refuses it.
        if (m_p < m_end && *m_p == '0') ++m_p;
        else digits();
        const std::ptrdiff_t integerDigits = m_p - integer;
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            digits();
        }
        bool exponent = false;
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            exponent = true;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            digits();
        }
        // A number beyond the range of a double is refused, as the parsed body refuses it; one
        // too small to tell from zero is read as zero. Without an exponent only a number of
        // over 300 digits can be that large.
        if (exponent || integerDigits > 300) finite(start, m_p);
    }
    static void finite(const unsigned char *from, const unsigned char *to) {
        const char *first = reinterpret_cast<const char *>(from), *last = reinterpret_cast<const char *>(to);
        double value = 0;
        // from_chars reports both overflow and underflow as out of range, so the code below tells
        // them apart by the number's decimal magnitude.
        if (std::from_chars(first, last, value).ec != std::errc::result_out_of_range) return;
        // Out of range: too large when its decimal exponent is positive, else too small.
        const char *p = first + (*first == '-' ? 1 : 0);
        while (p < last && *p == '0') ++p;  // leading zeros of the integer part
        // scale counts the integer digits after any leading zeros, or minus the zeros after the
        // point in 0.000ddd; adding the exponent gives the position of the first significant
        // digit. For example, 1e400 gives 1 + 400 > 0 and is refused, while 1e-400 gives 1 - 400
        // and is read as zero.
        long scale = 0;
        while (p < last && *p >= '0' && *p <= '9') ++p, ++scale;
        if (scale == 0 && p < last && *p == '.')
            for (++p; p < last && *p == '0'; ++p) --scale;  // 0.000ddd
        while (p < last && *p != 'e' && *p != 'E') ++p;
        long exp = 0;
        if (p < last) {
            ++p;
            const bool negative = *p == '-';
            if (*p == '+' || *p == '-') ++p;
            // The exponent stops growing once it reaches a hundred million, so it cannot overflow
            // a long.
            for (; p < last && exp < 100000000; ++p) exp = exp * 10 + (*p - '0');
            if (negative) exp = -exp;
        }
        if (scale + exp > 0) throw NotJson{};
    }
    unsigned hex4() {
        if (m_end - m_p < 4) throw NotJson{};
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *m_p++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else throw NotJson{};
        }
        return v;
    }
    // One UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF).
    void utf8() {
        const unsigned char c = *m_p++;
        unsigned char lo = 0x80, hi = 0xBF;
        int more;
        // Lead bytes C0, C1 and F5 and above start no valid sequence. The narrowed second-byte
        // ranges after E0, ED, F0 and F4 refuse overlong forms, surrogates and code points above
        // U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) more = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            throw NotJson{};
        }
        for (int i = 0; i < more; ++i) {
            if (m_p >= m_end || *m_p < lo || *m_p > hi) throw NotJson{};
            ++m_p;
            lo = 0x80;
            hi = 0xBF;
        }
    }
    void string() {
        ++m_p;  // the opening quote
        for (;;) {
            while (m_p < m_end && *m_p >= 0x20 && *m_p < 0x80 && *m_p != '"' && *m_p != '\\') ++m_p;
            const unsigned char c = peek();
            if (c == '"') {
                ++m_p;
                return;
            }
            if (c < 0x20) throw NotJson{};
            if (c >= 0x80) {
                utf8();
                continue;
            }
            ++m_p;  // the backslash
            switch (peek()) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++m_p; break;
            case 'u': {
                ++m_p;
                const unsigned code = hex4();
                if (code == 0) m_nul = true;
                if (code >= 0xDC00 && code <= 0xDFFF) throw NotJson{};
                // A high surrogate must be followed at once by an escaped low one; a low surrogate
                // on its own was already refused above.
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') throw NotJson{};
                    m_p += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) throw NotJson{};
                }
                break;
            }
            default: throw NotJson{};
            }
        }
    }

    const unsigned char *m_p, *m_end;
    int m_depth = 0;
    bool m_nul = false, m_loose = false;
};

// The end of the string that starts at p (after its closing quote): the first quote not
// escaped, that is, after an even number of backslashes.
const char *stringEnd(const char *p, const char *end) {
    // Precondition: p is on the opening quote of a string that the checker found closed. For
    // example, in "a\\" the quote follows two backslashes, an even count, so it ends the string;
    // in "a\"b" the first inner quote follows one, so the search goes on.
    const char *from = p + 1;
    for (;;) {
        const char *quote = static_cast<const char *>(std::memchr(from, '"', std::size_t(end - from)));
        const char *back = quote;
        while (back[-1] == '\\') --back;
        if ((quote - back) % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// The checked text without a byte order mark and without whitespace between tokens.
std::string compact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char *p = text.data(), *const end = p + text.size();
    if (text.size() >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    while (p < end) {
        const char c = *p;
        // Strings are copied whole, so whitespace inside them stays; only whitespace between
        // tokens is dropped.
        if (c == '"') {
            const char *e = stringEnd(p, end);
            out.append(p, std::size_t(e - p));
            p = e;
        } else {
            if (!isSpace(static_cast<unsigned char>(c))) out.push_back(c);
            ++p;
        }
    }
    return out;
}

// Encodes a code point as UTF-8 by its range; for example, U+00E9 gives the bytes C3 A9.
void appendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

unsigned hexAt(const char *p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        // The checker already proved these four hex digits. OR-ing 0x20 folds A to F onto a to f.
        v = (v << 4) | unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

}  // namespace

BodyText::BodyText(const QByteArray &bytes) : m_bytes(bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(m_bytes.constData());
    Checker checker(p, p + m_bytes.size());
    try {
        checker.document();
    } catch (const NotJson &) {
        throw RequestError(422, "the body is not JSON");
    } catch (const TooDeep &) {
        throw RequestError(422, "the body is nested deeper than " + std::to_string(json_decode::kMaxJsonDepth) +
                                    " levels");
    }
    const std::string_view raw(m_bytes.constData(), std::size_t(m_bytes.size()));
    // A body with no whitespace and no byte order mark is viewed in place; otherwise m_text views
    // the compact copy held in m_compact.
    if (checker.loose()) {
        m_compact = compact(raw);
        m_text = m_compact;
    } else {
        m_text = raw;
    }
    // Tested on the compact text that the body_text scanners expect; a body that is not an object
    // reports that before any NUL.
    if (!body_text::isObject(m_text)) throw RequestError(422, "the body must be a JSON object");
    if (checker.sawNul()) throw RequestError(422, "texts may not contain NUL characters");
}

std::string_view BodyText::member(std::string_view key) const { return body_text::memberOf(m_text, key); }

namespace body_text {

// Precondition: from starts at a value of checked compact text. The result is that value's text,
// with its quotes or brackets included.
std::string_view valueAt(std::string_view from) {
    const char *const start = from.data();
    const char *const end = start + from.size();
    const char *p = start;
    switch (*p) {
    case '"': return {start, std::size_t(stringEnd(p, end) - start)};
    case '{':
    case '[': {
        // 1: a quote, 2: an opening, 3: a closing bracket; the rest is skipped in one loop.
        static const auto kinds = [] {
            std::array<unsigned char, 256> t{};
            t['"'] = 1;
            t['{'] = t['['] = 2;
            t['}'] = t[']'] = 3;
            return t;
        }();
        // Brackets inside strings are skipped along with the string, and the scan ends when depth
        // returns to zero. For example, [1,"]",{}] counts 1, skips the string, rises to 2 and back
        // to 1 at {}, and ends at 0 on the last ].
        int depth = 0;
        for (;;) {
            while (kinds[static_cast<unsigned char>(*p)] == 0) ++p;
            const unsigned char kind = kinds[static_cast<unsigned char>(*p)];
            if (kind == 1) {
                p = stringEnd(p, end);
                continue;
            }
            ++p;
            if (kind == 2) ++depth;
            else if (--depth == 0) return {start, std::size_t(p - start)};
        }
    }
    default: {
        // A number or a literal: up to the next delimiter of the compact text.
        while (p < end && *p != ',' && *p != ']' && *p != '}') ++p;
        return {start, std::size_t(p - start)};
    }
    }
}

std::string decodeString(std::string_view quoted) {
    std::string out;
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    // Without escapes, the inner text is already the decoded string.
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const char e = inner[++i];
        switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            unsigned code = hexAt(inner.data() + i + 1);
            i += 4;
            if (code >= 0xD800 && code <= 0xDBFF) {
                const unsigned low = hexAt(inner.data() + i + 3);
                i += 6;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, code);
            break;
        }
        default: out.push_back(e);  // " \ /
        }
    }
    return out;
}

// Compares without allocating when the key has no escapes; otherwise it decodes the key first.
bool stringIs(std::string_view quoted, std::string_view plain) {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == plain;
    return decodeString(quoted) == plain;
}

std::string_view memberOf(std::string_view object, std::string_view key) {
    std::string_view found;
    // Every match overwrites found, so with a duplicate key the last value wins, and a missing key
    // leaves the view empty.
    forEachMember(object, [&](std::string_view k, std::string_view v) {
        if (stringIs(k, key)) found = v;
    });
    return found;
}

}  // namespace body_text

}  // namespace velto::session
