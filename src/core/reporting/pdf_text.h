#pragma once

#include <string>

namespace velto::pdf {

// Converts UTF-8 text to the single-byte WinAnsi (Windows-1252) encoding of the PDF standard
// fonts. Characters the encoding lacks are replaced by a close ASCII form where one exists
// (arrows, comparison signs, check marks, typographic spaces), else by "?". Control characters
// are dropped, except a tab, which becomes a blank. Invalid UTF-8 bytes become "?".
std::string toWinAnsi(const std::string &utf8);

}  // namespace velto::pdf
