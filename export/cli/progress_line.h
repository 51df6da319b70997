#pragma once

#include <string>

// The progress line for rendering `name`, `percent` done, fitted to a terminal `columns` wide
// (0 when its width is unknown): "velmora-export: rendering NAME  42%", the name shortened from
// its start ("...end-of-name") when the whole line would reach the last column, and left out
// when even that leaves no room; the
// percentage alone, or nothing, on the narrowest terminals. Without the carriage return that
// rewrites it.
std::string ProgressLine(const std::string& name, int percent, int columns);
