#include "export/song/web_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(Base64, EncodesTheStandardExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\x00\xFE\x3F", 4), "/wD+Pw=="},
      {std::string("\xFB\xEF\xBE", 3), "++++"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64(bytes), text) << bytes.size() << " bytes";
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class WebPage : public ::testing::Test {
 protected:
  const Song song_ = {{{4, 73}}, {{4, 72, 100, 0, 4}}};
  const PageAudio audio_{"audio/ogg;codecs=opus", std::string("OggS\0\x01\x02", 7)};
  const std::string page_ = BuildWebPage(song_, {"Tune <one> & two", "B major"}, audio_);
};

TEST_F(WebPage, CarriesTheRecordingInOneAudioElement) {
  EXPECT_EQ(Count(page_, "<audio"), 1u);
  EXPECT_NE(page_.find("<audio id=\"recording\" preload=\"auto\" "
                       "src=\"data:audio/ogg;codecs=opus;base64," +
                       Base64(audio_.bytes) + "\">"),
            std::string::npos);
}

TEST_F(WebPage, HoldsTheRollWithAPlayheadAndTheControls) {
  EXPECT_EQ(page_.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(Count(page_, "<svg "), 1u);
  EXPECT_EQ(page_.find("<?xml"), std::string::npos) << "the roll is inline, not a document";
  EXPECT_EQ(Count(page_, "id=\"playhead\""), 1u);
  EXPECT_EQ(Count(page_, "class=\"note ch4\""), 1u);
  EXPECT_EQ(Count(page_, "<button id=\"play\""), 1u);
  EXPECT_EQ(Count(page_, "<script>"), 1u);
  EXPECT_NE(page_.find("requestAnimationFrame"), std::string::npos);
  EXPECT_NE(page_.find("<title>Tune &lt;one&gt; &amp; two</title>"), std::string::npos);
}

TEST_F(WebPage, ForbidsFetchingAndNamesNothingOutside) {
  EXPECT_NE(page_.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                       "'none';"),
            std::string::npos);
  // Only the SVG namespace, which is a name, not a place anything is fetched from.
  std::string rest = page_;
  const std::string svgNamespace = "http://www.w3.org/2000/svg";
  for (size_t at = rest.find(svgNamespace); at != std::string::npos; at = rest.find(svgNamespace)) {
    rest.erase(at, svgNamespace.size());
  }
  EXPECT_EQ(rest.find("http:"), std::string::npos);
  EXPECT_EQ(rest.find("https:"), std::string::npos);
  EXPECT_EQ(rest.find("url("), std::string::npos) << "a style sheet fetching something";
  EXPECT_EQ(rest.find("@import"), std::string::npos);
  const std::regex reference(R"re((src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page_.begin(), page_.end(), reference);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str().rfind("data:", 0), 0u) << (*it)[0].str().substr(0, 60);
  }
}

}  // namespace
