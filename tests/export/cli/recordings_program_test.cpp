// velmora-export run as a program: the recordings, read back by libsndfile and ffmpeg.
#include "tests/export/cli/export_program.h"

namespace {

// ---- The recordings ----

// The drums' beat as the list has it: the most common gap between successive drum strokes.
int32_t DrumPulseMs(const std::vector<MidiEvent>& events) {
  std::vector<int32_t> strokes;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON && event.channel == DRUM_CHANNEL &&
        (strokes.empty() || strokes.back() != event.time)) {
      strokes.push_back(event.time);
    }
  }
  std::map<int32_t, int> gaps;
  for (size_t i = 1; i < strokes.size(); ++i) {
    ++gaps[strokes[i] - strokes[i - 1]];
  }
  const auto common = std::max_element(
      gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return common == gaps.end() ? 0 : common->first;
}

// The beat heard in a recording: the lag, within `lowMs`..`highMs`, at which the onsets of its
// loudness envelope repeat best. The signal is differenced first, so the sharp attacks of the
// drums stand out from the low, long notes; then the loudness is taken over 20 ms every 5 ms,
// its rises kept as onsets and their autocorrelation searched.
double HeardPulseMs(const Sound& sound, double lowMs, double highMs) {
  const int rate = sound.info.samplerate;
  const int channels = sound.info.channels;
  const size_t frames = sound.samples.size() / static_cast<size_t>(channels);
  std::vector<double> sharp(frames, 0.0);
  double previous = 0;
  for (size_t f = 0; f < frames; ++f) {
    double mono = 0;
    for (int c = 0; c < channels; ++c) {
      mono += sound.samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
    sharp[f] = mono - previous;
    previous = mono;
  }
  const size_t window = static_cast<size_t>(rate / 50);
  const size_t hop = static_cast<size_t>(rate / 200);
  std::vector<double> loudness;
  for (size_t start = 0; start + window <= frames; start += hop) {
    double energy = 0;
    for (size_t f = start; f < start + window; ++f) {
      energy += sharp[f] * sharp[f];
    }
    loudness.push_back(std::sqrt(energy / static_cast<double>(window)));
  }
  std::vector<double> onsets;
  for (size_t i = 1; i < loudness.size(); ++i) {
    onsets.push_back(std::max(0.0, loudness[i] - loudness[i - 1]));
  }
  double mean = 0;
  for (const double o : onsets) {
    mean += o;
  }
  mean /= static_cast<double>(std::max<size_t>(1, onsets.size()));
  for (double& o : onsets) {
    o -= mean;
  }
  const double hopMs = 1000.0 * static_cast<double>(hop) / rate;
  double bestLag = 0;
  double best = -1e300;
  for (size_t lag = static_cast<size_t>(lowMs / hopMs);
       lag <= static_cast<size_t>(highMs / hopMs) && lag < onsets.size(); ++lag) {
    double sum = 0;
    for (size_t i = 0; i + lag < onsets.size(); ++i) {
      sum += onsets[i] * onsets[i + lag];
    }
    const double correlation = sum / static_cast<double>(onsets.size() - lag);
    if (correlation > best) {
      best = correlation;
      bestLag = static_cast<double>(lag) * hopMs;
    }
  }
  return bestLag;
}

TEST_F(ExportProgram, RecordingsReadBack) {
  const fs::path wav = out_ / "song.wav";
  const fs::path flac = out_ / "song.flac";
  // Quiet when nobody watches; a percentage on one rewritten line, wiped at the end, on a
  // terminal.
  ExpectQuietSuccess(Export({wav.string()}));
  const Outcome watched = ExportOnTerminal({flac.string()});
  EXPECT_EQ(watched.status, 0);
  const std::string progress = "\rvelmora-export: rendering " + flac.string();
  EXPECT_EQ(watched.out.rfind(progress + " ", 0), 0u) << watched.out;
  EXPECT_NE(watched.out.find(progress + " 100%\r\033[K"), std::string::npos) << watched.out;
  EXPECT_EQ(watched.out.find('\n'), std::string::npos) << watched.out;
  EXPECT_EQ(OutEntries(), (std::set<std::string>{"song.flac", "song.wav"}));

  const std::vector<MidiEvent>& events = SongEvents();
  const double expectedSeconds = (LastTime(events) + 2000) / 1000.0;
  const Sound fromWav = ReadSound(wav);
  const Sound fromFlac = ReadSound(flac);
  for (const Sound* sound : {&fromWav, &fromFlac}) {
    EXPECT_EQ(sound->info.samplerate, 44100);
    EXPECT_EQ(sound->info.channels, 2);
    // One repetition and the tail, give or take one of FluidSynth's 64-frame blocks.
    EXPECT_NEAR(static_cast<double>(sound->info.frames), expectedSeconds * 44100, 64);
  }
  EXPECT_EQ(fromWav.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
  EXPECT_EQ(fromFlac.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  // Both hold the same 16-bit rendering; FLAC only packs it without loss.
  EXPECT_TRUE(fromWav.samples == fromFlac.samples);

  double energy = 0;
  for (const float sample : fromWav.samples) {
    energy += static_cast<double>(sample) * sample;
  }
  const double rms =
      std::sqrt(energy / static_cast<double>(std::max<size_t>(1, fromWav.samples.size())));
  EXPECT_GT(rms, 0.005) << "the recording is (nearly) silent";

  const int32_t pulse = DrumPulseMs(events);
  ASSERT_GT(pulse, 0) << "the song has no drum beat to hear";
  // The search stops short of half and twice the beat, which repeat along with it.
  EXPECT_NEAR(HeardPulseMs(fromWav, 0.6 * pulse, 1.4 * pulse), pulse, 10.0);
}

// The 16-bit samples of a WAV or FLAC file, interleaved, read with libsndfile.
std::vector<int16_t> ReadPcm16(const fs::path& path, SF_INFO& info) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return {};
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
  sf_close(file);
  return samples;
}

std::vector<float> AsFloats(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST_F(ExportProgram, RecordingsAreMasteredToTheTargetLoudness) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    double lufs;
  } cases[] = {
      {"song.wav", {}, -16},
      {"song.flac", {}, -16},
      {"quieter.wav", {"--loudness", "-23"}, -23},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back((out_ / c.name).string());
    ExpectQuietSuccess(Export(args));
    const Sound sound = ReadSound(out_ / c.name);
    const auto loudness =
        MeasureLoudness(sound.samples, sound.info.channels, sound.info.samplerate);
    ASSERT_TRUE(loudness) << c.name;
    EXPECT_NEAR(loudness->integratedLufs, c.lufs, 1.0) << c.name;
    EXPECT_LE(loudness->truePeakDbtp, -1.0) << c.name;
  }
}

TEST_F(ExportProgram, TruePeakCeilingStopsALoudTarget) {
  // The song's true peak is a few dB above its loudness less 13 LU, so -10 LUFS cannot be reached
  // under a -1 dBTP ceiling: the gain stops at the ceiling.
  const fs::path file = out_ / "loud.flac";
  ExpectQuietSuccess(Export({"--loudness=-10", file.string()}));
  const Sound sound = ReadSound(file);
  const auto loudness = MeasureLoudness(sound.samples, sound.info.channels, sound.info.samplerate);
  ASSERT_TRUE(loudness);
  EXPECT_LT(loudness->integratedLufs, -11);
  EXPECT_NEAR(loudness->truePeakDbtp, -1.0, 0.05);
  EXPECT_LE(loudness->truePeakDbtp, -1.0 + 0.001);  // 16-bit rounding aside
}

// The program's FluidSynth renders on the machine's cores; one FluidSynth on one core here is the
// reference, and the file holds its samples exactly, made 16-bit as lround does.
TEST_F(ExportProgram, WithoutNormalizingTheRecordingIsFluidSynthsOwnLevel) {
  const fs::path file = out_ / "raw.wav";
  ExpectQuietSuccess(Export({"--no-normalize", file.string()}));
  SF_INFO info{};
  const std::vector<int16_t> written = ReadPcm16(file, info);
  const auto soundFont = FindGeneralMidiSoundFont();
  ASSERT_TRUE(soundFont);
  std::vector<float> rendered;
  ASSERT_EQ(ErrorOf(RenderEvents(
                SongEvents(), *soundFont,
                [&](const float* frames, size_t count) -> Result<void> {
                  rendered.insert(rendered.end(), frames, frames + count * AUDIO_CHANNELS);
                  return Done();
                },
                [](double) {})),
            std::nullopt);
  ASSERT_EQ(written.size(), rendered.size());
  size_t differing = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    differing += written[i] != std::lround(std::clamp(rendered[i], -1.0f, 1.0f) * 32767.0f);
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(Rms(rendered), 0.01);
}

TEST_F(ExportProgram, SampleRateIsAsAsked) {
  const fs::path file = out_ / "song.wav";
  ExpectQuietSuccess(Export({"--sample-rate", "48000", file.string()}));
  const Sound sound = ReadSound(file);
  EXPECT_EQ(sound.info.samplerate, 48000);
  EXPECT_NEAR(static_cast<double>(sound.info.frames), SongSeconds() * 48000, 64);
}

// Ogg Vorbis, Opus and MP3, decoded by ffmpeg: the codec, the rate, the song's length, sound at
// the mastered level.
TEST_F(ExportProgram, LossyRecordingsDecodeToTheSong) {
  const struct {
    const char* name;
    const char* codec;
    int rate;
  } cases[] = {
      {"song.ogg", "vorbis", 44100},
      {"song.opus", "opus", 48000},
      {"song.mp3", "mp3", 44100},
  };
  std::vector<std::string> args = {};
  for (const auto& c : cases) {
    args.push_back((out_ / c.name).string());
  }
  ExpectQuietSuccess(Export(args));
  for (const auto& c : cases) {
    const fs::path file = out_ / c.name;
    const Outcome probe = Run({FFPROBE, "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=codec_name,sample_rate,channels", "-of",
                               "default=noprint_wrappers=1", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::string("codec_name=") + c.codec +
                             "\nsample_rate=" + std::to_string(c.rate) + "\nchannels=2\n")
        << c.name;
    const Outcome decoded =
        Run({FFMPEG, "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "2", "-"});
    ASSERT_EQ(decoded.status, 0) << c.name << ": " << decoded.err;
    const std::vector<float> samples = AsFloats(decoded.out);
    const double seconds = static_cast<double>(samples.size() / 2) / c.rate;
    EXPECT_NEAR(seconds, SongSeconds(), 0.1) << c.name;
    EXPECT_GT(Rms(samples), 0.02) << c.name << " is (nearly) silent";
    const auto loudness = MeasureLoudness(samples, 2, c.rate);
    ASSERT_TRUE(loudness);
    EXPECT_NEAR(loudness->integratedLufs, -16, 1.0) << c.name;
  }
}

}  // namespace
