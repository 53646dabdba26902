/*
 * Turns a markdown report into PDF bytes: a fixed cover page, then a multi-page section whose body
 * is built from the markdown line by line. BodyBuilder walks the lines in order, collecting
 * consecutive "| " lines into a pending table. That table becomes one table block when another
 * kind of line arrives or the input ends. Headings, list items, rules and paragraphs become text,
 * box, divider and spacer blocks. buildRichText splits "**" spans into bold runs, and the header
 * and footer lambdas are rebuilt for every page of the body.
 */
#include "reporting/pdf_report.h"

#include <cctype>

namespace velto {

namespace {

using pdf::Align;
using pdf::Block;
using pdf::Color;
using pdf::TextStyle;

const TextStyle kBody{10, false, {}};
const TextStyle kBodyBold{10, true, {}};

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Decodes the code point at s[i] (UTF-8) and answers its length, 1 for a stray byte.
std::size_t codePointAt(const std::string &s, std::size_t i, char32_t &cp) {
    // Example: "é" is 0xC3 0xA9, so the lead matches 110xxxxx and len is 2. The mask 0xFF >> 3
    // leaves 0x03, and then (0x03 << 6) | 0x29 gives 0xE9.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                                  : (b0 & 0xF8) == 0xF0   ? 4 : 1;
    // A sequence cut off by the end of the string is read as one byte, so the loop below never
    // reads past s.
    if (i + len > s.size()) len = 1;
    cp = len == 1 ? b0 : b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// White space as ECMAScript (and the trimming of texts) counts it.
bool isSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        // Covers U+2000 through U+200A.
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isLineTerminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

std::string trim(const std::string &s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t len = codePointAt(s, begin, cp);
        if (!isSpace(cp)) break;
        begin += len;
    }
    // end only advances past non-space code points, so a string of nothing but white space trims
    // to empty.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp;
        std::size_t len = codePointAt(s, i, cp);
        i += len;
        if (!isSpace(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

// Each "**" pair is dropped and single stars stay. Example: "a***b" loses the first two stars and
// becomes "a*b".
std::string removeBoldMarks(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool hasLineTerminator(const std::string &s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
        char32_t cp;
        i += codePointAt(s, i, cp);
        if (isLineTerminator(cp)) return true;
    }
    return false;
}

// "^\d+\.\s": digits, a full stop and one white-space character at the start. Answers the
// length of the marker with its full stop and the offset of the text after the white space.
bool numberedItem(const std::string &line, std::size_t &markerEnd, std::size_t &textStart) {
    // Example: "12. x" gives markerEnd 3 and textStart 4. "12." alone fails because no white space
    // follows the full stop.
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == 0 || i >= line.size() || line[i] != '.') return false;
    markerEnd = i + 1;
    if (markerEnd >= line.size()) return false;
    char32_t cp;
    std::size_t len = codePointAt(line, markerEnd, cp);
    if (!isSpace(cp)) return false;
    textStart = markerEnd + len;
    return true;
}

Block bulletRow(Block marker, Block body) {
    // Expand index 1 lets the item text take the width left after the marker, and the 16-point
    // left padding indents the item.
    return pdf::box(pdf::row({std::move(marker), std::move(body)}, 1), {16, 2, 0, 2});
}

class BodyBuilder {
public:
    std::vector<Block> build(const std::string &markdown) {
        // Splits on '\n' only, so a trailing newline yields a final empty line, which handle()
        // skips as blank.
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = markdown.find('\n', start);
            if (nl == std::string::npos) {
                lines.push_back(markdown.substr(start));
                break;
            }
            lines.push_back(markdown.substr(start, nl - start));
            start = nl + 1;
        }
        // The next line is passed so that the first row of a table can see whether a separator
        // line follows it.
        for (std::size_t i = 0; i < lines.size(); ++i) handle(lines[i], i + 1 < lines.size() ? &lines[i + 1] : nullptr);
        // Flushes a table that runs to the end of the input.
        endTable();
        return std::move(m_blocks);
    }

private:
    void handle(const std::string &line, const std::string *next) {
        // Cells are split on '|', and pieces that trim to empty are dropped. This includes the
        // pieces before the first bar and after the last, so an empty cell between bars shifts the
        // later cells left.
        if (startsWith(line, "| ")) {
            std::vector<std::string> cells;
            std::size_t from = 0;
            for (;;) {
                std::size_t bar = line.find('|', from);
                std::string piece = line.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
                std::string cell = removeBoldMarks(trim(piece));
                if (!cell.empty()) cells.push_back(std::move(cell));
                if (bar == std::string::npos) break;
                from = bar + 1;
            }
            if (!m_table) {
                m_table.emplace();
                // Header rows are decided only when a table starts: the first row is a header
                // exactly when a "|--" line follows it.
                if (next && startsWith(*next, "|--")) m_header = true;
            }
            m_table->push_back(std::move(cells));
            return;
        }
        // Separator lines are skipped without calling endTable, so they do not split a table.
        if (startsWith(line, "|--") || startsWith(line, "|-:")) return;

        // Every other kind of line closes a pending table before its own block is added.
        endTable();
        if (startsWith(line, "### ")) {
            m_blocks.push_back(pdf::vspace(8));
            Block heading = pdf::text(line.substr(4), TextStyle{13, true, {}});
            // The heading and the spacer after it both keep with the next block, so a page never
            // ends on a heading.
            heading.keepWithNext = true;
            m_blocks.push_back(std::move(heading));
            Block after = pdf::vspace(4);
            after.keepWithNext = true;
            m_blocks.push_back(std::move(after));
        } else if (startsWith(line, "## ")) {
            m_blocks.push_back(pdf::vspace(14));
            Block heading = pdf::box(pdf::text(line.substr(3), TextStyle{16, true, {}}), {0, 0, 0, 4},
                                     {0.5, Color::hex(0xBDBDBD)});
            heading.keepWithNext = true;
            m_blocks.push_back(std::move(heading));
            Block after = pdf::vspace(6);
            after.keepWithNext = true;
            m_blocks.push_back(std::move(after));
        } else if (startsWith(line, "# ")) {
            // The cover page carries the title.
        } else if (startsWith(line, "- ") || startsWith(line, "* ")) {
            // Bold marks are stripped before buildRichText, so the item becomes one plain run.
            m_blocks.push_back(bulletRow(pdf::text("- ", kBodyBold),
                                         buildRichText(removeBoldMarks(line.substr(2)))));
        } else if (std::size_t markerEnd = 0, textStart = 0; numberedItem(line, markerEnd, textStart)) {
            // The marker keeps the original digits in a box 20 points wide, so item texts line up
            // whatever the number.
            Block marker = pdf::box(pdf::text(line.substr(0, markerEnd) + " ", kBody), {}, {}, 20);
            m_blocks.push_back(bulletRow(std::move(marker),
                                         buildRichText(removeBoldMarks(line.substr(textStart)))));
        } else if (trim(line) == "---") {
            m_blocks.push_back(pdf::vspace(6));
            m_blocks.push_back(pdf::divider(Color::hex(0xE0E0E0)));
            m_blocks.push_back(pdf::vspace(6));
        } else if (trim(line).empty()) {
        } else if (startsWith(line, "```")) {
            // Code fences are dropped; the lines between them are ordinary lines.
        } else {
            // Paragraphs keep their "**" marks for buildRichText and get one point of space above
            // and below.
            m_blocks.push_back(pdf::column({pdf::vspace(1), buildRichText(line), pdf::vspace(1)}));
        }
    }

    void endTable() {
        if (m_table && !m_table->empty()) {
            pdf::TableSpec spec;
            // The column count comes from the first row's cells, with at least one column;
            // TableSpec handles rows that are shorter or longer.
            spec.columnWeights.assign(std::max<std::size_t>(1, m_table->front().size()), 1.0);
            spec.rows = std::move(*m_table);
            spec.headerRows = m_header ? 1 : 0;
            spec.headerBackground = Color::hex(0xEEEEEE);
            m_blocks.push_back(pdf::table(std::move(spec)));
            m_blocks.push_back(pdf::vspace(8));
        }
        m_table.reset();
        // Resetting the flag stops the next table from inheriting a header.
        m_header = false;
    }

    std::vector<Block> m_blocks;
    std::optional<std::vector<std::vector<std::string>>> m_table;
    bool m_header = false;
};

}  // namespace

pdf::Block buildRichText(const std::string &text) {
    std::vector<pdf::Run> runs;
    std::size_t pos = 0;  // start of the text not yet emitted
    std::size_t search = 0;
    while (true) {
        // search can move past pos without output; skipped "**" stays in the plain text that is
        // emitted later.
        std::size_t open = text.find("**", search);
        if (open == std::string::npos) break;
        // Shortest non-empty inner text up to the next "**", on one line.
        std::size_t close = text.find("**", open + 3);
        // A span with no closing mark, or one that would cross a line terminator, is not bold; the
        // search retries one byte later.
        if (close == std::string::npos || hasLineTerminator(text, open + 2, close)) {
            search = open + 1;
            continue;
        }
        if (open > pos) runs.push_back({text.substr(pos, open - pos), kBody});
        runs.push_back({text.substr(open + 2, close - open - 2), kBodyBold});
        pos = search = close + 2;
    }
    if (pos < text.size()) runs.push_back({text.substr(pos), kBody});
    // Only empty text leaves runs empty; it becomes a plain text block.
    if (runs.empty()) return pdf::text(text, kBody);
    return pdf::rich(std::move(runs));
}

std::vector<pdf::Block> buildPdfBody(const std::string &markdown) {
    return BodyBuilder().build(markdown);
}

std::string exportPdf(const std::string &markdown, const std::string &sessionId,
                      const std::string &reportDate) {
    pdf::Document doc;

    const TextStyle title{36, true, {}};
    const TextStyle coverLine{14, false, Color::hex(0x616161)};
    // The flex block takes the leftover height, which pushes the confidentiality lines to the
    // bottom of the cover.
    doc.addPage(pdf::PageFormat::a4(60),
                {pdf::vspace(120), pdf::text("GPU Cluster", title),
                 pdf::text("Performance & Validation Report", title), pdf::vspace(24),
                 pdf::rect(80, 4, Color::hex(0x1565C0)), pdf::vspace(24),
                 pdf::text("Session: " + sessionId, coverLine), pdf::vspace(8),
                 pdf::text("Report Generated: " + reportDate, coverLine), pdf::flex(),
                 pdf::text("CONFIDENTIAL", TextStyle{12, true, Color::hex(0xC62828)}),
                 pdf::vspace(4),
                 pdf::text("Prepared by Velto", TextStyle{11, false, Color::hex(0x757575)})});

    // reportDate is captured by value, so the lambda keeps it for every page addMultiPage builds.
    auto header = [reportDate](const pdf::PageContext &) {
        const Color grey = Color::hex(0x757575);
        // Expand 0 gives the running title the remaining width and right-aligns the date at the
        // edge.
        return pdf::column({pdf::row({pdf::text(kPdfRunningTitle, TextStyle{9, true, grey}),
                                      pdf::text(reportDate, TextStyle{9, false, grey}, Align::right)},
                                     0),
                            pdf::divider(Color::hex(0xBDBDBD)), pdf::vspace(6)});
    };
    auto footer = [](const pdf::PageContext &page) {
        const TextStyle style{8, false, Color::hex(0x9E9E9E)};
        return pdf::column({pdf::divider(Color::hex(0xE0E0E0)), pdf::vspace(4),
                            pdf::row({pdf::text(kPdfRunningTitle, style),
                                      pdf::text("Page " + std::to_string(page.pageNumber), style,
                                                Align::right)},
                                     0)});
    };
    // The body pages use 40-point margins, narrower than the cover's 60.
    doc.addMultiPage(pdf::PageFormat::a4(40), header, footer, buildPdfBody(markdown));
    return doc.save();
}

}  // namespace velto
