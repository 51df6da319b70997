#pragma once

#include <string>

#include "export/result.h"

// A MusicXML document in MusicXML's compressed form (.mxl): a zip archive holding the mimetype
// first and stored, META-INF/container.xml naming the score as the root file, and the score
// itself, deflated. The archive's bytes, or the zip library's reason.
Result<std::string> BuildCompressedMusicXml(const std::string& musicXml);
