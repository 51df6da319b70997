#pragma once

// The text and time helpers every writer shares: XML escaping, key names, and where a moment falls
// in the song for a musician.

#include <cstdint>
#include <string>

// Text made safe for XML character data and attribute values in either kind of quotes.
std::string EscapeXml(const std::string& text);

// The same, leaving apostrophes as they are: enough for character data and attribute values in
// double quotes, which is how the MusicXML is written.
std::string EscapeXmlText(const std::string& text);

// Scientific pitch notation with sharps, key 60 being C4: "C4", "F#2".
std::string KeyName(int32_t key);

// Where a moment falls for a musician: "bar 3, beat 2½" (bars and beats counted from 1, a beat
// being a quarter note, the fraction the sixteenths past the beat). Times before the start count
// as the start.
std::string BarAndBeat(int64_t ms);

// Minutes and seconds, rounded to the second: "0:59", "12:03".
std::string MinutesAndSeconds(int64_t ms);
