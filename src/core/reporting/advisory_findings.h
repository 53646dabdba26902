#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/validation_event.h"

namespace velto {

// Non-blocking observations derived from a finished run's telemetry and the report text:
// kernel mismatch, VRAM asymmetry, weak training scaling, MFU near 1.0 and suspiciously
// identical collective bandwidths. Patterns follow ECMAScript semantics (ASCII \d, \b and
// case folding; \s including the Unicode blanks ECMAScript counts as white space).
std::vector<std::string> buildAdvisoryFindings(const std::string &reportMarkdown,
                                               const std::vector<TestResult> &testResults);

// VRAM in use in MiB from a result's metrics and raw output, or none.
std::optional<double> extractVramUsedMb(const Json &metrics, const std::string &rawOutput);

// A JSON number, or a text holding a decimal floating-point number (white space around it
// allowed); anything else gives none.
std::optional<double> asDouble(const Json &value);

// Fixed-point formatting with the given decimals, rounded to nearest, independent of the
// process locale.
std::string formatFixed(double value, int decimals);

}  // namespace velto
