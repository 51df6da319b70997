// velmora-export run as a program: the web page and the files it carries.
#include "tests/export/cli/export_program.h"

namespace {

// ---- The web page ----

// The page offers the MIDI file it was made from: the same bytes as the exporter's own.
TEST_F(ExportProgram, WebPageCarriesTheMidiFileForDownload) {
  const fs::path page = out_ / "song.html";
  const fs::path midi = out_ / "song.mid";
  ExpectQuietSuccess(Export({page.string(), midi.string()}));
  const Outcome taken = Run(
      {PYTHON, "-c",
       "import base64, re, sys\n"
       "page = open(sys.argv[1], encoding='utf-8').read()\n"
       "found = re.findall(r'<a download=\"velmora.mid\" href=\"data:audio/midi;base64,([^\"]*)\"',"
       " page)\n"
       "assert len(found) == 1, len(found)\n"
       "sys.stdout.buffer.write(base64.b64decode(found[0], validate=True))\n",
       page.string()});
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::ifstream in(midi, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_TRUE(taken.out == expected) << taken.out.size() << " bytes, not " << expected.size();
}

// The page carries the score its score view draws and offers: the very MusicXML the exporter
// writes, compressed once.
TEST_F(ExportProgram, WebPageCarriesTheMusicXmlScore) {
  const fs::path page = out_ / "song.html";
  const fs::path score = out_ / "song.musicxml";
  ExpectQuietSuccess(Export({page.string(), score.string()}));
  const Outcome taken =
      Run({PYTHON, "-c",
           "import base64, re, sys, zlib\n"
           "page = open(sys.argv[1], encoding='utf-8').read()\n"
           "found = re.findall(r'<script id=\"score-musicxml\" type=\"application/zlib;base64\"'"
           " r' data-bytes=\"([0-9]+)\">([^<]*)</script>', page)\n"
           "assert len(found) == 1, len(found)\n"
           "text = zlib.decompress(base64.b64decode(found[0][1], validate=True))\n"
           "assert len(text) == int(found[0][0]), (len(text), found[0][0])\n"
           "sys.stdout.buffer.write(text)\n",
           page.string()});
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::ifstream in(score, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_TRUE(taken.out == expected) << taken.out.size() << " bytes, not " << expected.size();
}

}  // namespace
