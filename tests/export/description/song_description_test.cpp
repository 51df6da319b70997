/*
 * Holds the descriptions of the ensemble, the drum kit and the page heading against the song
 * itself, so that facts told in several places cannot drift apart. The ensemble and kit tests
 * collect what the song really plays and compare in both directions: nothing played may be
 * missing, and nothing listed may be silent. The mixer tests read names and order back out of the
 * finished page's markup and compare them with the score. One song and one heading, built on first
 * use, serve several tests and are never changed.
 */
#include "export/description/song_description.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arranger/arranger.h"
#include "export/score/score.h"
#include "export/song/piano_roll.h"
#include "export/song/web_page.h"
#include "sequencer/sequencer.h"

namespace {

const Song& TheSong() {
  static const Song song = BuildFullOrchestra();
  return song;
}

// Title and key are copied from SONG into strings that live as long as the program, so tests can
// pass the heading by reference.
const RollHeading& TheHeading() {
  static const RollHeading heading{std::string(SONG.title), std::string(SONG.key.name)};
  return heading;
}

// Drums are the exception to the program rule: neither the part nor the song may name a program
// for their channel.
TEST(Ensemble, HasAPartForEveryChannelThatPlaysWithTheProgramTheArrangerGaveIt) {
  const std::set<int32_t> playing = SoundingChannels(BuildEvents(TheSong()));
  // With no sounding channel the loop below would check nothing and still pass.
  ASSERT_FALSE(playing.empty());
  for (const int32_t channel : playing) {
    const EnsemblePart* part = EnsemblePartOn(channel);
    ASSERT_NE(part, nullptr) << "channel " << channel;
    const auto program = TheSong().programs.find(channel);
    if (channel == DRUM_CHANNEL) {
      EXPECT_FALSE(part->program.has_value());
      EXPECT_EQ(program, TheSong().programs.end());
    } else {
      ASSERT_NE(program, TheSong().programs.end()) << part->name;
      EXPECT_EQ(part->program, program->second) << part->name;
    }
  }
  // The loop showed that each playing channel has a part, so equal counts leave no room for a
  // silent one.
  EXPECT_EQ(EnsembleParts().size(), playing.size()) << "a part that plays nothing";
}

TEST(DrumKit, HasEachDrumTheSongPlaysOnce) {
  std::map<int32_t, int32_t> inKit;
  for (const KitDrum& drum : DrumKit()) {
    ++inKit[drum.sound.key];
  }
  std::set<int32_t> played;
  for (const Note& note : TheSong().notes) {
    if (note.channel == DRUM_CHANNEL) {
      played.insert(note.pitch);
    }
  }
  for (const int32_t key : played) {
    // Indexing adds a missing key with a count of 0, so a drum absent from the kit fails here, as
    // does one listed twice.
    EXPECT_EQ(inKit[key], 1) << "drum key " << key;
  }
  // By now inKit holds every played key, so a larger size can only come from drums the song leaves
  // out.
  EXPECT_EQ(inKit.size(), played.size()) << "a drum the song never plays";
}

// The rows of the page's mixer, top to bottom: each one's channel and the name it shows.
std::vector<std::pair<int32_t, std::string>> MixerRows(const std::string& page) {
  // Group 1 is the channel and group 2 the name. The swatch and name must follow the row's opening
  // tag directly, so a change to that markup yields no rows and fails the comparisons.
  static const std::regex row(
      "<div class=\"part\" data-channel=\"(\\d+)\"[^>]*><span class=\"swatch\"></span>"
      "<span class=\"name\">([^<]*)</span>");
  std::vector<std::pair<int32_t, std::string>> rows;
  for (auto match = std::sregex_iterator(page.begin(), page.end(), row);
       match != std::sregex_iterator(); ++match) {
    rows.emplace_back(std::stoi((*match)[1].str()), (*match)[2].str());
  }
  return rows;
}

// Both sides are vectors, so the order of the rows is checked along with channels and names.
TEST(OneName, TheMixerShowsTheScoresPartsInScoreOrderByTheScoresNames) {
  const Score score = BuildScore(ArrangeFullOrchestra());
  std::vector<std::pair<int32_t, std::string>> parts;
  for (const ScorePart& part : score.parts) {
    parts.emplace_back(part.channel, part.name);
  }
  EXPECT_EQ(MixerRows(BuildWebPage(TheSong(), TheHeading(), {})), parts);
}

// Channel 5 comes first among both the programs and the notes, yet its row must come last, after
// the flute and the drums. Its name follows from program 0.
TEST(OneName, AChannelOutsideTheEnsembleFollowsItsPartsByItsGeneralMidiName) {
  const Song song{{{5, 0}, {CH_FLUTE, GM_FLUTE}},
                  {{5, 60, 90, 0, 4}, {DRUM_CHANNEL, GM_BASS_DRUM_1, 90, 0, 2}, {4, 72, 90, 0, 4}}};
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {CH_FLUTE, "Flute"}, {DRUM_CHANNEL, "Drums"}, {5, "Acoustic Grand Piano"}};
  EXPECT_EQ(MixerRows(BuildWebPage(song, TheHeading(), {})), expected);
}

// A sixteenth of 142 ms gives 60000 / (4 * 142) = 105.6 quarter notes a minute, which the page
// rounds to 106. The length is 26 bars * 16 * 142 ms = 59072 ms, shown as 0:59. The closing tag in
// the search text keeps anything from following unnoticed.
TEST(PageHeading, SaysKeyTimeMetronomeMarkBarsAndLength) {
  const std::string page = BuildWebPage(TheSong(), TheHeading(), {});
  EXPECT_NE(page.find(">B major \u00B7 4/4 \u00B7 \u2669 = 106 \u00B7 26 bars \u00B7 0:59</text>"),
            std::string::npos);
  // The picture on its own keeps the time of a sixteenth.
  EXPECT_NE(BuildPianoRoll(TheSong(), {TheHeading()})
                .find(">B major \u00B7 4/4 \u00B7 142 ms per sixteenth (105.6 quarter notes a "
                      "minute) \u00B7 26 bars, 0:59</text>"),
            std::string::npos);
}

}  // namespace
