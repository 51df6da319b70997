#include <gtest/gtest.h>

#include <string>

#include "arranger/arranger.h"
#include "export/score/lilypond.h"
#include "export/score/musicxml.h"
#include "export/score/score.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Both writers sign every pitched staff with the score's key, whatever it is.
TEST(ScoreWriters, SignTheStavesWithTheScoresKey) {
  const struct {
    MusicalKey key;
    const char* lilyPond;
    const char* musicXml;
  } cases[] = {
      {SONG.key, "\\key b \\major\n", "<key><fifths>5</fifths><mode>major</mode></key>"},
      {{"E\u266D major", {'E', -1, 3}, -3, true},
       "\\key es \\major\n",
       "<key><fifths>-3</fifths><mode>major</mode></key>"},
      {{"F\u266F minor", {'F', 1, 3}, 3, false},
       "\\key fis \\minor\n",
       "<key><fifths>3</fifths><mode>minor</mode></key>"},
  };
  Score score = BuildScore(ArrangeFullOrchestra());
  for (const auto& c : cases) {
    score.key = c.key;
    const std::string lilyPond = BuildLilyPond(score);
    const std::string musicXml = BuildMusicXml(score);
    // A staff of each pitched part in the full score and in the part; MusicXML signs each part.
    EXPECT_EQ(Count(lilyPond, "\\key "), Count(lilyPond, c.lilyPond)) << c.key.name;
    EXPECT_GT(Count(lilyPond, c.lilyPond), 0u) << c.key.name;
    EXPECT_EQ(Count(musicXml, "<key>"), Count(musicXml, c.musicXml)) << c.key.name;
    EXPECT_GT(Count(musicXml, c.musicXml), 0u) << c.key.name;
  }
}

}  // namespace
