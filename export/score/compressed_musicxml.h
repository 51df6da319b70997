#pragma once

#include <optional>
#include <string>

// A MusicXML document in MusicXML's compressed form (.mxl): a zip archive holding the mimetype
// first and stored, META-INF/container.xml naming the score as the root file, and the score
// itself, deflated. Puts the archive's bytes in `archive`; nothing on success, otherwise the
// zip library's reason.
std::optional<std::string> BuildCompressedMusicXml(const std::string& musicXml,
                                                   std::string& archive);
