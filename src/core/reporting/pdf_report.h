#pragma once

#include <string>
#include <vector>

#include "reporting/pdf_layout.h"

namespace velto {

// The exported report: a cover page, then the Markdown body on A4 pages with a running header
// and footer. Helvetica regular and bold, not embedded.
inline constexpr const char *kPdfRunningTitle = "Velto - GPU Cluster Validation Report";

// One line of text as a rich text block: "**bold**" runs in bold 10 pt, the rest regular 10 pt.
pdf::Block buildRichText(const std::string &text);

// The body blocks for a Markdown report (the supported subset: "##"/"###" headings, "- "/"* "
// bullets, "1. " items, "|" tables, "---" rules, paragraphs; "# " titles and code fences are
// dropped).
std::vector<pdf::Block> buildPdfBody(const std::string &markdown);

// The whole document as PDF bytes. `reportDate` is YYYY-MM-DD. Throws pdf::PdfError when the
// PDF library fails.
std::string exportPdf(const std::string &markdown, const std::string &sessionId,
                      const std::string &reportDate);

}  // namespace velto
