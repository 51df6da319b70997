#pragma once

#include <string>

#include "export/result.h"

// The engraver the PDF score is made with, and the Debian package that has it.
inline constexpr const char* ENGRAVER_PROGRAM = "lilypond";
inline constexpr const char* ENGRAVER_PACKAGE = "lilypond";

// Whether the engraver starts from PATH (it is run once, to tell its version).
bool EngraverInstalled();

// Engraves LilyPond input into a PDF with the engraver found on PATH, in a temporary folder that
// is removed afterwards. The PDF's bytes, or the reason there are none (with the engraver's last
// words).
Result<std::string> EngravePdf(const std::string& lilypond);
