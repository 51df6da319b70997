#pragma once

#include <optional>
#include <string>

// The engraver the PDF score is made with, and the Debian package that has it.
inline constexpr const char* ENGRAVER_PROGRAM = "lilypond";
inline constexpr const char* ENGRAVER_PACKAGE = "lilypond";

// Whether the engraver starts from PATH (it is run once, to tell its version).
bool EngraverInstalled();

// Engraves LilyPond input into a PDF with the engraver found on PATH, in a temporary folder that
// is removed afterwards. Puts the PDF's bytes in `pdf`; nothing on success, otherwise the reason
// (with the engraver's last words).
std::optional<std::string> EngravePdf(const std::string& lilypond, std::string& pdf);
