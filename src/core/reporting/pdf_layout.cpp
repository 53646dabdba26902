#include "reporting/pdf_layout.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <hpdf.h>

#include "reporting/pdf_text.h"

namespace velto::pdf {

PdfError::PdfError(unsigned long code, unsigned long detail, const std::string &where)
    : std::runtime_error([&] {
          char buf[96];
          std::snprintf(buf, sizeof buf, " failed (PDF library error 0x%04lX, detail %lu)", code,
                        detail);
          return where + buf;
      }()),
      m_code(code) {}

// ---- factories -----------------------------------------------------------------------------

Block text(std::string utf8, TextStyle style, Align align) {
    Block b;
    b.kind = Block::Kind::text;
    b.runs.push_back(Run{std::move(utf8), style});
    b.align = align;
    return b;
}

Block rich(std::vector<Run> runs, Align align) {
    Block b;
    b.kind = Block::Kind::text;
    b.runs = std::move(runs);
    b.align = align;
    return b;
}

Block vspace(double height) {
    Block b;
    b.kind = Block::Kind::vspace;
    b.height = height;
    return b;
}

Block hspace(double width) {
    Block b;
    b.kind = Block::Kind::hspace;
    b.width = width;
    return b;
}

Block row(std::vector<Block> children, int expand) {
    Block b;
    b.kind = Block::Kind::row;
    b.children = std::move(children);
    b.expand = expand;
    return b;
}

Block column(std::vector<Block> children) {
    Block b;
    b.kind = Block::Kind::column;
    b.children = std::move(children);
    return b;
}

Block box(Block child, Insets padding, Border bottomBorder, double width) {
    Block b;
    b.kind = Block::Kind::box;
    b.children.push_back(std::move(child));
    b.padding = padding;
    b.bottomBorder = bottomBorder;
    b.width = width;
    return b;
}

Block divider(Color color, double thickness) {
    Block b;
    b.kind = Block::Kind::divider;
    b.color = color;
    b.thickness = thickness;
    return b;
}

Block rect(double width, double height, Color color) {
    Block b;
    b.kind = Block::Kind::rect;
    b.width = width;
    b.height = height;
    b.color = color;
    return b;
}

Block table(TableSpec spec) {
    Block b;
    b.kind = Block::Kind::table;
    b.table = std::make_shared<const TableSpec>(std::move(spec));
    return b;
}

Block flex() {
    Block b;
    b.kind = Block::Kind::flex;
    return b;
}

// ---- internals -----------------------------------------------------------------------------

namespace {

constexpr double kLineHeightFactor = 1.2;

struct Font {
    HPDF_Font handle = nullptr;
    std::array<double, 256> widths{};  // per byte, in 1/1000 of the font size
    double ascent = 718, descent = -207;

    double width(const std::string &bytes, double size) const {
        double w = 0;
        for (unsigned char c : bytes) w += widths[c];
        return w * size / 1000.0;
    }
};

struct Canvas {
    HPDF_Page page = nullptr;
    double pageHeight = 0;
    const Font *regular = nullptr;
    const Font *bold = nullptr;

    double y(double top) const { return pageHeight - top; }

    void setFill(const Color &c) { HPDF_Page_SetRGBFill(page, c.r, c.g, c.b); }
    void setStroke(const Color &c) { HPDF_Page_SetRGBStroke(page, c.r, c.g, c.b); }

    void textAt(const std::string &bytes, const TextStyle &style, double x, double baseline) {
        if (bytes.empty()) return;
        const Font *font = style.bold ? bold : regular;
        HPDF_Page_BeginText(page);
        HPDF_Page_SetFontAndSize(page, font->handle, style.size);
        setFill(style.color);
        HPDF_Page_TextOut(page, x, y(baseline), bytes.c_str());
        HPDF_Page_EndText(page);
    }

    void hline(double x0, double x1, double top, double width, const Color &c) {
        HPDF_Page_SetLineWidth(page, width);
        setStroke(c);
        HPDF_Page_MoveTo(page, x0, y(top));
        HPDF_Page_LineTo(page, x1, y(top));
        HPDF_Page_Stroke(page);
    }

    void vline(double x, double top, double bottom, double width, const Color &c) {
        HPDF_Page_SetLineWidth(page, width);
        setStroke(c);
        HPDF_Page_MoveTo(page, x, y(top));
        HPDF_Page_LineTo(page, x, y(bottom));
        HPDF_Page_Stroke(page);
    }

    void fill(double x, double top, double w, double h, const Color &c) {
        setFill(c);
        HPDF_Page_Rectangle(page, x, y(top + h), w, h);
        HPDF_Page_Fill(page);
    }
};

using DrawFn = std::function<void(Canvas &, double x, double top)>;

// An unbreakable horizontal slice of laid-out content.
struct Strip {
    double height = 0;
    DrawFn draw;
    bool droppableAtTop = false;  // vertical space at the top of a page is dropped
    bool keepWithNext = false;
    bool isHeader = false;                                // a table header row
    std::shared_ptr<const std::vector<Strip>> repeatHeader;  // header rows to repeat
    std::vector<Strip> pieces;  // finer slices, used when the strip is taller than a page
};

struct Piece {
    std::string bytes;  // WinAnsi
    TextStyle style;
    double width = 0;
};

struct Line {
    std::vector<Piece> pieces;
    double width = 0;
    double size = 0;  // largest font size on the line
    double height() const { return size * kLineHeightFactor; }
};

struct LayoutContext {
    const Font *regular;
    const Font *bold;
    double maxStripHeight;  // the body height of a page
    const Font &font(const TextStyle &s) const { return s.bold ? *bold : *regular; }
};

// Greedy word wrap of styled runs; a word wider than the line is broken between characters.
std::vector<Line> wrap(const std::vector<Run> &runs, double maxWidth, const LayoutContext &ctx) {
    struct Token {
        std::string bytes;
        const TextStyle *style;
        bool space;
    };
    std::vector<Token> tokens;
    double largest = 0;
    for (const auto &run : runs) {
        largest = std::max(largest, run.style.size);
        const std::string bytes = toWinAnsi(run.text);
        std::size_t i = 0;
        while (i < bytes.size()) {
            const bool space = bytes[i] == ' ';
            std::size_t j = i;
            while (j < bytes.size() && (bytes[j] == ' ') == space) ++j;
            tokens.push_back(Token{bytes.substr(i, j - i), &run.style, space});
            i = j;
        }
    }

    std::vector<Line> lines(1);
    auto addPiece = [&](Line &line, const std::string &bytes, const TextStyle &style, double w) {
        if (!line.pieces.empty() && line.pieces.back().style.bold == style.bold &&
            line.pieces.back().style.size == style.size) {
            line.pieces.back().bytes += bytes;
            line.pieces.back().width += w;
        } else {
            line.pieces.push_back(Piece{bytes, style, w});
        }
        line.width += w;
        line.size = std::max(line.size, style.size);
    };

    std::vector<const Token *> pendingSpaces;
    for (std::size_t t = 0; t < tokens.size();) {
        if (tokens[t].space) {
            pendingSpaces.push_back(&tokens[t]);
            ++t;
            continue;
        }
        // A word: consecutive non-space tokens, possibly in several styles.
        std::size_t end = t;
        double wordWidth = 0;
        while (end < tokens.size() && !tokens[end].space) {
            wordWidth += ctx.font(*tokens[end].style).width(tokens[end].bytes, tokens[end].style->size);
            ++end;
        }
        double spaceWidth = 0;
        for (const Token *s : pendingSpaces)
            spaceWidth += ctx.font(*s->style).width(s->bytes, s->style->size);

        Line *line = &lines.back();
        const bool lineHasWords = line->width > 0 && !line->pieces.empty();
        if (lineHasWords && line->width + spaceWidth + wordWidth > maxWidth) {
            lines.emplace_back();
            line = &lines.back();
            pendingSpaces.clear();  // a wrapped line starts without the blanks
        }
        for (const Token *s : pendingSpaces)
            addPiece(*line, s->bytes, *s->style, ctx.font(*s->style).width(s->bytes, s->style->size));
        pendingSpaces.clear();

        for (std::size_t k = t; k < end; ++k) {
            const Token &tok = tokens[k];
            const Font &font = ctx.font(*tok.style);
            if (line->width + font.width(tok.bytes, tok.style->size) <= maxWidth ||
                wordWidth <= maxWidth) {
                addPiece(*line, tok.bytes, *tok.style, font.width(tok.bytes, tok.style->size));
                continue;
            }
            // Break an over-long word between characters.
            std::string chunk;
            double chunkWidth = 0;
            for (char c : tok.bytes) {
                const double cw = font.width(std::string(1, c), tok.style->size);
                if (line->width + chunkWidth + cw > maxWidth && (line->width > 0 || !chunk.empty())) {
                    addPiece(*line, chunk, *tok.style, chunkWidth);
                    lines.emplace_back();
                    line = &lines.back();
                    chunk.clear();
                    chunkWidth = 0;
                }
                chunk += c;
                chunkWidth += cw;
            }
            addPiece(*line, chunk, *tok.style, chunkWidth);
        }
        t = end;
    }
    // Trailing blanks of the text stay on the last line (they draw nothing).
    for (const Token *s : pendingSpaces)
        addPiece(lines.back(), s->bytes, *s->style, ctx.font(*s->style).width(s->bytes, s->style->size));
    for (auto &line : lines)
        if (line.size == 0) line.size = largest > 0 ? largest : 10;
    return lines;
}

double naturalWidth(const Block &b, const LayoutContext &ctx) {
    switch (b.kind) {
    case Block::Kind::text: {
        double w = 0;
        for (const auto &run : b.runs)
            w += ctx.font(run.style).width(toWinAnsi(run.text), run.style.size);
        return w;
    }
    case Block::Kind::hspace:
    case Block::Kind::rect:
        return b.width;
    case Block::Kind::box:
        if (b.width > 0) return b.width;
        return b.padding.left + b.padding.right +
               (b.children.empty() ? 0 : naturalWidth(b.children.front(), ctx));
    case Block::Kind::row: {
        double w = 0;
        for (const auto &c : b.children) w += naturalWidth(c, ctx);
        return w;
    }
    default:
        return 0;
    }
}

void drawLine(Canvas &canvas, const Line &line, Align align, double x, double top, double width) {
    double cx = x;
    if (align == Align::center) cx += (width - line.width) / 2;
    if (align == Align::right) cx += width - line.width;
    const double baseline = top + line.height() / 2 + line.size * 0.35;
    for (const auto &p : line.pieces) {
        canvas.textAt(p.bytes, p.style, cx, baseline);
        cx += p.width;
    }
}

std::vector<Strip> layout(const Block &b, double width, const LayoutContext &ctx);

std::vector<Strip> layoutText(const Block &b, double width, const LayoutContext &ctx) {
    std::vector<Strip> strips;
    for (auto &line : wrap(b.runs, width, ctx)) {
        Strip s;
        s.height = line.height();
        s.keepWithNext = b.keepWithNext;
        s.draw = [line = std::move(line), align = b.align, width](Canvas &c, double x, double top) {
            drawLine(c, line, align, x, top, width);
        };
        strips.push_back(std::move(s));
    }
    return strips;
}

std::vector<Strip> layoutRow(const Block &b, double width, const LayoutContext &ctx) {
    std::vector<double> widths(b.children.size());
    double fixed = 0;
    for (std::size_t i = 0; i < b.children.size(); ++i)
        if (static_cast<int>(i) != b.expand) fixed += widths[i] = naturalWidth(b.children[i], ctx);
    if (b.expand >= 0 && b.expand < static_cast<int>(widths.size()))
        widths[b.expand] = std::max(0.0, width - fixed);

    std::vector<std::vector<Strip>> laid;
    std::vector<double> xs;
    double x = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < b.children.size(); ++i) {
        xs.push_back(x);
        laid.push_back(layout(b.children[i], widths[i], ctx));
        count = std::max(count, laid.back().size());
        x += widths[i];
    }
    // When the expanding child is right of fixed children, a child whose content is narrower
    // than its slot still starts at its slot; right alignment comes from the child's align.
    std::vector<Strip> strips;
    for (std::size_t k = 0; k < count; ++k) {
        Strip s;
        std::vector<std::pair<double, DrawFn>> parts;
        for (std::size_t i = 0; i < laid.size(); ++i) {
            if (k >= laid[i].size()) continue;
            s.height = std::max(s.height, laid[i][k].height);
            parts.emplace_back(xs[i], laid[i][k].draw);
        }
        s.keepWithNext = b.keepWithNext;
        s.draw = [parts = std::move(parts)](Canvas &c, double x0, double top) {
            for (const auto &[dx, fn] : parts)
                if (fn) fn(c, x0 + dx, top);
        };
        strips.push_back(std::move(s));
    }
    return strips;
}

std::vector<Strip> layoutBox(const Block &b, double width, const LayoutContext &ctx) {
    const double outer = b.width > 0 ? b.width : width;
    const double inner = std::max(0.0, outer - b.padding.left - b.padding.right);
    std::vector<Strip> strips =
        b.children.empty() ? std::vector<Strip>{} : layout(b.children.front(), inner, ctx);
    if (strips.empty()) strips.push_back(Strip{});
    const double left = b.padding.left;
    const double top = b.padding.top;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        Strip &s = strips[i];
        const bool first = i == 0, last = i + 1 == strips.size();
        const double addTop = first ? top : 0;
        const double addBottom = last ? b.padding.bottom + b.bottomBorder.width : 0;
        DrawFn inner_draw = std::move(s.draw);
        const double innerHeight = s.height;
        const Border border = last ? b.bottomBorder : Border{};
        s.draw = [inner_draw, left, addTop, innerHeight, addBottom, border, outer](
                     Canvas &c, double x, double y) {
            if (inner_draw) inner_draw(c, x + left, y + addTop);
            if (border.width > 0)
                c.hline(x, x + outer, y + addTop + innerHeight + addBottom - border.width / 2,
                        border.width, border.color);
        };
        s.height += addTop + addBottom;
        s.keepWithNext = s.keepWithNext || b.keepWithNext;
    }
    return strips;
}

std::vector<Strip> layoutTable(const TableSpec &t, double width, const LayoutContext &ctx) {
    const std::size_t cols = std::max<std::size_t>(1, t.columnWeights.size());
    double weightSum = 0;
    for (double w : t.columnWeights) weightSum += w;
    std::vector<double> colX(cols + 1, 0.0);
    for (std::size_t c = 0; c < cols; ++c) {
        const double share = (weightSum > 0 && c < t.columnWeights.size())
                                 ? t.columnWeights[c] / weightSum
                                 : 1.0 / static_cast<double>(cols);
        colX[c + 1] = colX[c] + width * share;
    }
    colX[cols] = width;

    const Insets pad = t.cellPadding;
    const Border grid = t.grid;

    auto makeRow = [&](const std::vector<std::string> &cellsIn, bool header) {
        std::vector<std::string> cells(cols);
        for (std::size_t c = 0; c < cellsIn.size(); ++c) {
            if (c < cols) {
                cells[c] = cellsIn[c];
            } else {
                cells[cols - 1] += " | " + cellsIn[c];
            }
        }
        const TextStyle &style = header ? t.headerStyle : t.bodyStyle;
        const Align align = header ? t.headerAlign : t.bodyAlign;
        auto cellLines = std::make_shared<std::vector<std::vector<Line>>>();
        double contentHeight = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            const double inner = std::max(1.0, colX[c + 1] - colX[c] - pad.left - pad.right);
            cellLines->push_back(wrap({Run{cells[c], style}}, inner, ctx));
            double h = 0;
            for (const auto &l : cellLines->back()) h += l.height();
            contentHeight = std::max(contentHeight, h);
        }
        const double rowHeight = contentHeight + pad.top + pad.bottom;
        std::optional<Color> background = header ? t.headerBackground : std::nullopt;

        auto drawGrid = [colX, grid](Canvas &c, double x, double top, double h, bool topLine,
                                     bool bottomLine) {
            if (grid.width <= 0) return;
            for (double cx : colX) c.vline(x + cx, top, top + h, grid.width, grid.color);
            if (topLine) c.hline(x + colX.front(), x + colX.back(), top, grid.width, grid.color);
            if (bottomLine)
                c.hline(x + colX.front(), x + colX.back(), top + h, grid.width, grid.color);
        };

        Strip s;
        s.height = rowHeight;
        s.isHeader = header;
        s.draw = [=](Canvas &c, double x, double top) {
            if (background) c.fill(x, top, colX.back(), rowHeight, *background);
            for (std::size_t col = 0; col < cols; ++col) {
                const auto &lines = (*cellLines)[col];
                double h = 0;
                for (const auto &l : lines) h += l.height();
                double y = top + pad.top + (contentHeight - h) / 2;  // vertically centred
                const double cx = x + colX[col] + pad.left;
                const double cw = colX[col + 1] - colX[col] - pad.left - pad.right;
                for (const auto &l : lines) {
                    drawLine(c, l, align, cx, y, cw);
                    y += l.height();
                }
            }
            drawGrid(c, x, top, rowHeight, true, true);
        };

        // A row taller than a page is cut into line slices (top-aligned).
        if (rowHeight > ctx.maxStripHeight) {
            std::size_t maxLines = 0;
            for (const auto &lines : *cellLines) maxLines = std::max(maxLines, lines.size());
            for (std::size_t k = 0; k < maxLines; ++k) {
                Strip p;
                double lh = 0;
                for (const auto &lines : *cellLines)
                    if (k < lines.size()) lh = std::max(lh, lines[k].height());
                const bool first = k == 0, last = k + 1 == maxLines;
                const double addTop = first ? pad.top : 0;
                p.height = lh + addTop + (last ? pad.bottom : 0);
                p.draw = [=](Canvas &c, double x, double top) {
                    if (background) c.fill(x, top, colX.back(), p.height, *background);
                    for (std::size_t col = 0; col < cols; ++col) {
                        const auto &lines = (*cellLines)[col];
                        if (k < lines.size())
                            drawLine(c, lines[k], align, x + colX[col] + pad.left, top + addTop,
                                     colX[col + 1] - colX[col] - pad.left - pad.right);
                    }
                    drawGrid(c, x, top, p.height, first, last);
                };
                s.pieces.push_back(std::move(p));
            }
        }
        return s;
    };

    std::vector<Strip> strips;
    auto headers = std::make_shared<std::vector<Strip>>();
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const bool header = r < t.headerRows;
        Strip s = makeRow(t.rows[r], header);
        if (header) {
            s.keepWithNext = true;
            headers->push_back(s);
        }
        strips.push_back(std::move(s));
    }
    if (!headers->empty()) {
        std::shared_ptr<const std::vector<Strip>> shared = headers;
        for (auto &s : strips)
            if (!s.isHeader) s.repeatHeader = shared;
    }
    return strips;
}

std::vector<Strip> layout(const Block &b, double width, const LayoutContext &ctx) {
    switch (b.kind) {
    case Block::Kind::text:
        return layoutText(b, width, ctx);
    case Block::Kind::vspace: {
        Strip s;
        s.height = b.height;
        s.droppableAtTop = true;
        s.keepWithNext = b.keepWithNext;
        return {s};
    }
    case Block::Kind::hspace:
    case Block::Kind::flex:
        return {};
    case Block::Kind::row:
        return layoutRow(b, width, ctx);
    case Block::Kind::column: {
        std::vector<Strip> all;
        for (const auto &child : b.children) {
            auto strips = layout(child, width, ctx);
            for (auto &s : strips) {
                s.keepWithNext = s.keepWithNext || b.keepWithNext;
                all.push_back(std::move(s));
            }
        }
        return all;
    }
    case Block::Kind::box:
        return layoutBox(b, width, ctx);
    case Block::Kind::divider: {
        Strip s;
        s.height = std::max(1.0, b.thickness);
        s.keepWithNext = b.keepWithNext;
        s.draw = [color = b.color, t = b.thickness, width, h = s.height](Canvas &c, double x,
                                                                           double top) {
            c.hline(x, x + width, top + h / 2, t, color);
        };
        return {s};
    }
    case Block::Kind::rect: {
        Strip s;
        s.height = b.height;
        s.keepWithNext = b.keepWithNext;
        s.draw = [color = b.color, w = b.width, h = b.height](Canvas &c, double x, double top) {
            c.fill(x, top, w, h, color);
        };
        return {s};
    }
    case Block::Kind::table:
        return b.table ? layoutTable(*b.table, width, ctx) : std::vector<Strip>{};
    }
    return {};
}

double heightOf(const std::vector<Strip> &strips) {
    double h = 0;
    for (const auto &s : strips) h += s.height;
    return h;
}

void drawStrips(Canvas &c, const std::vector<Strip> &strips, double x, double top) {
    for (const auto &s : strips) {
        if (s.draw) s.draw(c, x, top);
        top += s.height;
    }
}

struct ErrorState {
    HPDF_STATUS code = 0;
    HPDF_STATUS detail = 0;
};

void HPDF_STDCALL onHpdfError(HPDF_STATUS code, HPDF_STATUS detail, void *user) {
    // Must not throw through the C library: record the first error, checked after each call.
    auto *state = static_cast<ErrorState *>(user);
    if (state->code == 0) {
        state->code = code;
        state->detail = detail;
    }
}

}  // namespace

// ---- document ------------------------------------------------------------------------------

struct Document::Impl {
    ErrorState errors;
    HPDF_Doc doc = nullptr;
    Font regular, bold;
    int pages = 0;

    ~Impl() {
        if (doc) HPDF_Free(doc);
    }

    void check(const char *where) {
        if (errors.code != 0) throw PdfError(errors.code, errors.detail, where);
    }

    void loadFont(Font &font, const char *name) {
        font.handle = HPDF_GetFont(doc, name, "WinAnsiEncoding");
        check("Loading the Helvetica font");
        for (int b = 1; b < 256; ++b) {
            const HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
            font.widths[b] = HPDF_Font_TextWidth(font.handle, &byte, 1).width;
        }
        font.ascent = HPDF_Font_GetAscent(font.handle);
        font.descent = HPDF_Font_GetDescent(font.handle);
        check("Measuring the Helvetica font");
    }

    LayoutContext context(double maxStripHeight) const {
        return LayoutContext{&regular, &bold, maxStripHeight};
    }

    Canvas newPage(const PageFormat &format) {
        HPDF_Page page = HPDF_AddPage(doc);
        check("Adding a page");
        HPDF_Page_SetWidth(page, format.width);
        HPDF_Page_SetHeight(page, format.height);
        check("Sizing a page");
        ++pages;
        return Canvas{page, format.height, &regular, &bold};
    }
};

Document::Document() : d(std::make_unique<Impl>()) {
    d->doc = HPDF_New(&onHpdfError, &d->errors);
    if (!d->doc) throw PdfError(HPDF_FAILD_TO_ALLOC_MEM, 0, "Creating the PDF document");
    HPDF_SetCompressionMode(d->doc, HPDF_COMP_ALL);
    d->check("Creating the PDF document");
    d->loadFont(d->regular, "Helvetica");
    d->loadFont(d->bold, "Helvetica-Bold");
}

Document::~Document() = default;

int Document::pageCount() const { return d->pages; }

void Document::addPage(const PageFormat &format, const std::vector<Block> &columnBlocks) {
    const double width = format.width - format.margins.left - format.margins.right;
    const double height = format.height - format.margins.top - format.margins.bottom;
    const LayoutContext ctx = d->context(height);
    std::vector<std::vector<Strip>> laid;
    double fixed = 0;
    int flexCount = 0;
    for (const auto &b : columnBlocks) {
        if (b.kind == Block::Kind::flex) {
            ++flexCount;
            laid.emplace_back();
            continue;
        }
        laid.push_back(layout(b, width, ctx));
        fixed += heightOf(laid.back());
    }
    const double flexHeight = flexCount > 0 ? std::max(0.0, height - fixed) / flexCount : 0;

    Canvas canvas = d->newPage(format);
    double top = format.margins.top;
    for (std::size_t i = 0; i < columnBlocks.size(); ++i) {
        if (columnBlocks[i].kind == Block::Kind::flex) {
            top += flexHeight;
            continue;
        }
        drawStrips(canvas, laid[i], format.margins.left, top);
        top += heightOf(laid[i]);
    }
    d->check("Drawing a page");
}

void Document::addMultiPage(const PageFormat &format,
                            const std::function<Block(const PageContext &)> &header,
                            const std::function<Block(const PageContext &)> &footer,
                            const std::vector<Block> &body) {
    const double width = format.width - format.margins.left - format.margins.right;
    const double contentHeight = format.height - format.margins.top - format.margins.bottom;
    const LayoutContext measure = d->context(contentHeight);
    const PageContext probe{d->pages + 1};
    const double headerHeight = heightOf(layout(header(probe), width, measure));
    const double footerHeight = heightOf(layout(footer(probe), width, measure));
    const double bodyHeight = std::max(20.0, contentHeight - headerHeight - footerHeight);
    const LayoutContext ctx = d->context(bodyHeight);

    std::vector<Strip> strips;
    for (const auto &b : body) {
        auto laid = layout(b, width, ctx);
        for (auto &s : laid) strips.push_back(std::move(s));
    }

    // Paginate: every page holds (strip, top offset within the body) pairs.
    struct Placed {
        const Strip *strip;
        double top;
    };
    std::vector<std::vector<Placed>> pages(1);
    double used = 0;
    bool fresh = true;  // the page holds nothing but repeated table headers
    auto newPage = [&] {
        pages.emplace_back();
        used = 0;
        fresh = true;
    };
    std::function<void(const Strip &, const Strip *)> place = [&](const Strip &s,
                                                                 const Strip *next) {
        if (fresh && s.droppableAtTop) return;
        // A table row at the top of a continuation page brings its header rows along.
        if (fresh && pages.back().empty() && s.repeatHeader && !s.isHeader && pages.size() > 1) {
            for (const auto &h : *s.repeatHeader) {
                pages.back().push_back({&h, used});
                used += h.height;
            }
        }
        double need = s.height;
        if (s.keepWithNext && next && next->height + s.height <= bodyHeight) need += next->height;
        if (used + need > bodyHeight) {
            if (s.height > bodyHeight && !s.pieces.empty()) {
                // Taller than any page: cut it, starting on this page.
                for (std::size_t i = 0; i < s.pieces.size(); ++i)
                    place(s.pieces[i], i + 1 < s.pieces.size() ? &s.pieces[i + 1] : next);
                return;
            }
            if (!fresh) {
                newPage();
                place(s, next);
                return;
            }
            // A fresh page and still too tall, without slices: it overflows this page.
        }
        pages.back().push_back({&s, used});
        used += s.height;
        fresh = false;
    };
    for (std::size_t i = 0; i < strips.size(); ++i)
        place(strips[i], i + 1 < strips.size() ? &strips[i + 1] : nullptr);
    if (pages.size() > 1 && pages.back().empty()) pages.pop_back();

    for (const auto &page : pages) {
        Canvas canvas = d->newPage(format);
        const PageContext pc{d->pages};
        const double left = format.margins.left;
        drawStrips(canvas, layout(header(pc), width, ctx), left, format.margins.top);
        drawStrips(canvas, layout(footer(pc), width, ctx), left,
                   format.height - format.margins.bottom - footerHeight);
        const double bodyTop = format.margins.top + headerHeight;
        for (const auto &p : page)
            if (p.strip->draw) p.strip->draw(canvas, left, bodyTop + p.top);
        d->check("Drawing a page");
    }
}

std::string Document::save() {
    if (HPDF_SaveToStream(d->doc) != HPDF_OK) d->check("Saving the PDF document");
    d->check("Saving the PDF document");
    std::string bytes;
    bytes.reserve(HPDF_GetStreamSize(d->doc));
    HPDF_ResetStream(d->doc);
    std::array<HPDF_BYTE, 65536> buf;
    for (;;) {
        HPDF_UINT32 size = buf.size();
        HPDF_STATUS status = HPDF_ReadFromStream(d->doc, buf.data(), &size);
        bytes.append(reinterpret_cast<const char *>(buf.data()), size);
        if (status == HPDF_STREAM_EOF) break;
        if (status != HPDF_OK) {
            d->check("Reading the PDF document");
            throw PdfError(status, 0, "Reading the PDF document");
        }
    }
    // Reaching the end of the stream is reported through the handler as well; it is not an
    // error here.
    if (d->errors.code == HPDF_STREAM_EOF) d->errors = {};
    HPDF_ResetError(d->doc);
    d->check("Reading the PDF document");
    return bytes;
}

}  // namespace velto::pdf
