#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::pdf {

// A failure of the PDF library (out of memory, invalid parameter, ...), with the library's
// error number and detail.
class PdfError : public std::runtime_error {
public:
    PdfError(unsigned long code, unsigned long detail, const std::string &where);
    unsigned long code() const { return m_code; }

private:
    unsigned long m_code;
};

struct Color {
    double r = 0, g = 0, b = 0;
    static Color hex(unsigned rgb) {
        return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
    }
};

// The standard Helvetica family (not embedded), regular or bold.
struct TextStyle {
    double size = 10;
    bool bold = false;
    Color color{};
};

// A piece of text in one style; text is UTF-8.
struct Run {
    std::string text;
    TextStyle style;
};

enum class Align { left, center, right };

struct Insets {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct Border {
    double width = 0;
    Color color{};
};

// A table of text cells. Column widths come from the weights (one per column); a row with
// fewer cells leaves the last columns empty, a row with more cells puts the surplus into the
// last column so that no text is lost. The header rows are repeated on every page the table
// continues on.
struct TableSpec {
    std::vector<double> columnWeights;
    std::vector<std::vector<std::string>> rows;
    std::size_t headerRows = 0;
    TextStyle headerStyle{9, true, {}};
    TextStyle bodyStyle{9, false, {}};
    Align headerAlign = Align::center;
    Align bodyAlign = Align::left;
    std::optional<Color> headerBackground;
    Border grid{0.5, Color::hex(0xBDBDBD)};
    Insets cellPadding{6, 3, 6, 3};
};

// One block of a page column. Build blocks with the factory functions below.
struct Block {
    enum class Kind { text, vspace, hspace, row, column, box, divider, rect, table, flex };
    Kind kind = Kind::column;
    std::vector<Run> runs;  // text
    Align align = Align::left;
    double width = 0;   // hspace, rect, box (0 = as wide as the parent gives)
    double height = 0;  // vspace, rect
    Color color{};      // divider, rect
    double thickness = 0.5;
    std::vector<Block> children;  // row, column, box (one child)
    int expand = -1;              // row: index of the child that takes the remaining width
    Insets padding;               // box
    Border bottomBorder;          // box
    std::shared_ptr<const TableSpec> table;
    bool keepWithNext = false;  // never end a page with this block
};

Block text(std::string utf8, TextStyle style, Align align = Align::left);
Block rich(std::vector<Run> runs, Align align = Align::left);
Block vspace(double height);
Block hspace(double width);
Block row(std::vector<Block> children, int expand);
Block column(std::vector<Block> children);
Block box(Block child, Insets padding, Border bottomBorder = {}, double width = 0);
Block divider(Color color, double thickness = 0.5);
Block rect(double width, double height, Color color);
Block table(TableSpec spec);
Block flex();  // a flexible spacer in a single page's column

// Page size in points and margins.
struct PageFormat {
    double width = 595.28;
    double height = 841.89;
    Insets margins{40, 40, 40, 40};
    static PageFormat a4(double margin) { return {595.28, 841.89, {margin, margin, margin, margin}}; }
};

// Page context handed to header and footer builders.
struct PageContext {
    int pageNumber = 1;  // 1-based, over the whole document
};

// A PDF document laid out from blocks and written with the standard Helvetica fonts.
class Document {
public:
    Document();
    ~Document();
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // One page holding a column of blocks; flex() blocks share the height left over.
    void addPage(const PageFormat &format, const std::vector<Block> &column);

    // A section of as many pages as the body needs. Header and footer are built for every page;
    // blocks, text lines and table rows are broken across pages.
    void addMultiPage(const PageFormat &format,
                      const std::function<Block(const PageContext &)> &header,
                      const std::function<Block(const PageContext &)> &footer,
                      const std::vector<Block> &body);

    int pageCount() const;

    // The whole document as PDF bytes.
    std::string save();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace velto::pdf
