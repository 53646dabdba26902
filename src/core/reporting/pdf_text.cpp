/*
 * Converts UTF-8 text into single-byte WinAnsi text for the PDF standard fonts. toWinAnsi walks
 * the input with decode, which returns one code point and its length, or 0 for a bad sequence.
 * Each code point below 0x100 is kept as its own byte. Code points from 0x100 up are looked up in
 * kSpecials, or else passed to fallback for an ASCII replacement. The text is converted in one
 * pass, and no state is kept between calls.
 */
#include "reporting/pdf_text.h"

namespace velto::pdf {

namespace {

// Decodes one UTF-8 code point at s[i]; answers its length (0 for an invalid sequence).
std::size_t decode(const std::string &s, std::size_t i, char32_t &cp) {
    // The caller keeps i below s.size(), because decode reads s[i] without a bounds check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte fixes the length and the smallest code point that length may carry. For 0xC3
    // 0xA9, cp starts at 0x03, and (0x03 << 6) | 0x29 gives 0xE9 with length 2.
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return 0;
    // A sequence cut off by the end of the string is invalid as a whole.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms are refused (0xC0 0x80 decodes to 0, which is below min 0x80), as are values
    // past U+10FFFF and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Windows-1252 bytes 0x80..0x9F.
struct Special {
    char32_t cp;
    unsigned char byte;
};
// toWinAnsi searches this table linearly, and only for code points from 0x100 up.
constexpr Special kSpecials[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
    {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
    {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
    {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
    {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
    {0x017E, 0x9E}, {0x0178, 0x9F},
};

// Close ASCII forms of common characters outside the encoding.
const char *fallback(char32_t cp) {
    switch (cp) {
    case 0x2190: return "<-";
    case 0x2192: return "->";
    case 0x2194: return "<->";
    case 0x21D2: return "=>";
    case 0x2264: return "<=";
    case 0x2265: return ">=";
    case 0x2260: return "!=";
    case 0x2248: return "~";
    case 0x2212: return "-";
    case 0x2010: case 0x2011: case 0x2012: case 0x2015: return "-";
    case 0x2032: return "'";
    case 0x2033: return "\"";
    case 0x2713: case 0x2714: case 0x2705: return "[x]";
    case 0x2717: case 0x2718: case 0x274C: return "[ ]";
    case 0x25CF: case 0x25E6: case 0x2043: case 0x2219: return "\x95";
    case 0x2028: case 0x2029: return " ";
    case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: return "";
    default:
        break;
    }
    if ((cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
        cp == 0x1680)
        return " ";
    if (cp >= 0xFE00 && cp <= 0xFE0F) return "";  // variation selectors
    return "?";
}

}  // namespace

std::string toWinAnsi(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        std::size_t len = decode(utf8, i, cp);
        // A bad byte becomes one '?' and decoding resumes at the next byte, so a cut-off 0xE2 0x82
        // at the end gives two '?'.
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        i += len;
        if (cp == '\t') {
            out += ' ';
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            // control characters (a stray carriage return among them) draw nothing
        } else if (cp < 0x100) {
            // From 0xA0 to 0xFF the code point and the Windows-1252 byte are the same.
            out += static_cast<char>(cp);
        } else {
            bool found = false;
            for (const auto &s : kSpecials)
                if (s.cp == cp) {
                    out += static_cast<char>(s.byte);
                    found = true;
                    break;
                }
            if (!found) out += fallback(cp);
        }
    }
    return out;
}

}  // namespace velto::pdf
