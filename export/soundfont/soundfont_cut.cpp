#include "export/soundfont/soundfont_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace {

// The generators the cut reads: a zone's key and velocity ranges, and what it plays.
constexpr uint16_t GEN_INSTRUMENT = 41;
constexpr uint16_t GEN_KEY_RANGE = 43;
constexpr uint16_t GEN_VELOCITY_RANGE = 44;
constexpr uint16_t GEN_SAMPLE_ID = 53;

// Record sizes of the preset data's lists, and where the fields the cut rewrites lie in them.
constexpr size_t PRESET_SIZE = 38;
constexpr size_t PRESET_NUMBER_AT = 20;
constexpr size_t PRESET_BANK_AT = 22;
constexpr size_t PRESET_BAG_AT = 24;
constexpr size_t INSTRUMENT_SIZE = 22;
constexpr size_t INSTRUMENT_BAG_AT = 20;
constexpr size_t BAG_SIZE = 4;
constexpr size_t MODULATOR_SIZE = 10;
constexpr size_t GENERATOR_SIZE = 4;
constexpr size_t SAMPLE_SIZE = 46;
constexpr size_t SAMPLE_START_AT = 20;
constexpr size_t SAMPLE_END_AT = 24;
constexpr size_t SAMPLE_LOOP_START_AT = 28;
constexpr size_t SAMPLE_LOOP_END_AT = 32;
constexpr size_t SAMPLE_LINK_AT = 42;
constexpr size_t SAMPLE_TYPE_AT = 44;

// Sample types: the stereo and linked kinds, which name a partner; Ogg Vorbis data (a version 3
// file), whose start and end count bytes and whose loop points count from the sample's start;
// samples in a synthesizer's ROM, which no software synthesizer plays.
constexpr uint16_t SAMPLE_LINK_KINDS = 0x0E;
constexpr uint16_t SAMPLE_COMPRESSED = 0x10;
constexpr uint16_t SAMPLE_ROM = 0x8000;

// Data points after each sample, beyond its end, which interpolation near the end may read; the
// format asks for 46 zero ones. The cut copies those of the whole file, padded with zeros.
constexpr uint32_t GUARD_POINTS = 46;
constexpr uint32_t BYTES_PER_POINT = 2;

uint16_t U16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

uint32_t U32(std::string_view bytes, size_t at) {
  return U16(bytes, at) | static_cast<uint32_t>(U16(bytes, at + 2)) << 16;
}

void PutU16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void PutU32(std::string& bytes, size_t at, uint32_t value) {
  PutU16(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
  PutU16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

void AppendU16(std::string& bytes, uint16_t value) {
  bytes.append(2, '\0');
  PutU16(bytes, bytes.size() - 2, value);
}

void AppendU32(std::string& bytes, uint32_t value) {
  bytes.append(4, '\0');
  PutU32(bytes, bytes.size() - 4, value);
}

// A RIFF chunk: its four-letter name, its size, its payload and the pad byte of an odd size.
void AppendChunk(std::string& out, std::string_view id, std::string_view payload) {
  out.append(id);
  AppendU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  if (payload.size() % 2 != 0) {
    out.push_back('\0');
  }
}

Failure Damaged(const std::string& what) {
  return {"damaged SoundFont (" + what + ")"};
}

const std::string CUT_SHORT = "SoundFont file cut short";

// `size` bytes at `offset`, or nothing when they are not all in the source.
std::optional<std::string> ReadAt(const SoundFontSource& source, uint64_t offset, uint64_t size) {
  if (size > source.size || offset > source.size - size) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!source.read(offset, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// Where a chunk's payload lies in the file.
struct Extent {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Where the chunk after one of `size` bytes at `at` starts. An odd-sized chunk is followed by a
// pad byte of zero; a writer of compressed SoundFonts leaves it out, and synthesizers read on
// without it. A chunk's name never starts with a zero.
uint64_t NextChunk(const SoundFontSource& source, uint64_t at, uint64_t size) {
  const uint64_t end = at + 8 + size;
  if (size % 2 == 0) {
    return end;
  }
  const std::optional<std::string> pad = ReadAt(source, end, 1);
  return pad && (*pad)[0] != '\0' ? end : end + 1;
}

// The chunks inside `within` (a list's payload after its type), name by name; each named once,
// the first of a name kept; a failure when one runs past the list.
Result<std::map<std::string, Extent>> SubChunks(const SoundFontSource& source, Extent within) {
  std::map<std::string, Extent> chunks;
  const uint64_t end = within.offset + within.size;
  for (uint64_t at = within.offset; end - at >= 8;) {
    const std::optional<std::string> header = ReadAt(source, at, 8);
    if (!header) {
      return Failure{CUT_SHORT};
    }
    const uint64_t size = U32(*header, 4);
    if (size > end - at - 8) {
      return Damaged("the chunk '" + header->substr(0, 4) + "' runs past its list");
    }
    chunks.emplace(header->substr(0, 4), Extent{at + 8, size});
    at = NextChunk(source, at, size);
  }
  return chunks;
}

// The three lists of a SoundFont's RIFF form.
struct Form {
  std::string info;  // the INFO list's payload after its type, copied as it is
  uint16_t versionMajor = 2;
  uint16_t versionMinor = 0;
  Extent samples;                   // smpl
  std::optional<Extent> samples24;  // sm24, when a reader of this version uses it
  std::string presetData;           // the pdta list's payload after its type
};

Result<Form> ReadForm(const SoundFontSource& source) {
  const std::optional<std::string> header = ReadAt(source, 0, 12);
  if (!header || header->compare(0, 4, "RIFF") != 0 || header->compare(8, 4, "sfbk") != 0) {
    return Failure{"not a SoundFont file"};
  }
  const uint64_t riffEnd = uint64_t{U32(*header, 4)} + 8;
  if (riffEnd > source.size) {
    return Failure{CUT_SHORT};
  }
  // The top-level chunks are all named LIST: each is known by its type.
  Form form;
  std::map<std::string, Extent> found;
  for (uint64_t at = 12; riffEnd - at >= 12;) {
    const std::optional<std::string> list = ReadAt(source, at, 12);
    if (!list) {
      return Failure{CUT_SHORT};
    }
    const uint64_t size = U32(*list, 4);
    if (size > riffEnd - at - 8) {
      return Damaged("a list runs past the file's end");
    }
    if (list->compare(0, 4, "LIST") == 0 && size >= 4) {
      found.emplace(list->substr(8, 4), Extent{at + 12, size - 4});
    }
    at = NextChunk(source, at, size);
  }
  for (const char* name : {"INFO", "sdta", "pdta"}) {
    if (found.count(name) == 0) {
      return Damaged(std::string("no ") + name + " list");
    }
  }

  const Extent info = found["INFO"];
  std::optional<std::string> infoBytes = ReadAt(source, info.offset, info.size);
  if (!infoBytes) {
    return Failure{CUT_SHORT};
  }
  form.info = std::move(*infoBytes);
  const Result<std::map<std::string, Extent>> readInfo = SubChunks(source, info);
  if (!readInfo.ok()) {
    return readInfo.failure();
  }
  const std::map<std::string, Extent>* infoChunks = &readInfo.value();
  if (const auto ifil = infoChunks->find("ifil"); ifil != infoChunks->end()) {
    if (ifil->second.size != 4) {
      return Damaged("its version is not four bytes");
    }
    const std::string_view version =
        std::string_view(form.info).substr(ifil->second.offset - info.offset, 4);
    form.versionMajor = U16(version, 0);
    form.versionMinor = U16(version, 2);
  }

  const Result<std::map<std::string, Extent>> readSamples = SubChunks(source, found["sdta"]);
  if (!readSamples.ok()) {
    return readSamples.failure();
  }
  const std::map<std::string, Extent>* sampleChunks = &readSamples.value();
  if (const auto smpl = sampleChunks->find("smpl"); smpl != sampleChunks->end()) {
    form.samples = smpl->second;
  }
  // The low bytes of 24-bit samples count from version 2.04, and only when there is one for each
  // 16-bit point (rounded up to an even size).
  if (const auto sm24 = sampleChunks->find("sm24"); sm24 != sampleChunks->end()) {
    const uint64_t points = form.samples.size / BYTES_PER_POINT;
    if (form.versionMajor == 2 && form.versionMinor >= 4 &&
        sm24->second.size == points + points % 2) {
      form.samples24 = sm24->second;
    }
  }

  const Extent pdta = found["pdta"];
  std::optional<std::string> presetData = ReadAt(source, pdta.offset, pdta.size);
  if (!presetData) {
    return Failure{CUT_SHORT};
  }
  form.presetData = std::move(*presetData);
  return form;
}

// One of the preset data's lists of records.
struct RecordList {
  std::string_view bytes;
  size_t recordSize;
  size_t Count() const { return bytes.size() / recordSize; }
  std::string_view Record(size_t i) const { return bytes.substr(i * recordSize, recordSize); }
};

struct PresetData {
  RecordList presets, presetBags, presetModulators, presetGenerators;
  RecordList instruments, instrumentBags, instrumentModulators, instrumentGenerators;
  RecordList samples;
};

Result<PresetData> ReadPresetData(const Form& form) {
  // The list's chunks are walked in memory: the whole list has been read.
  const SoundFontSource inMemory = MemorySource(form.presetData);
  const Result<std::map<std::string, Extent>> readChunks =
      SubChunks(inMemory, Extent{0, form.presetData.size()});
  if (!readChunks.ok()) {
    return readChunks.failure();
  }
  const std::map<std::string, Extent>* chunks = &readChunks.value();
  PresetData data;
  const struct {
    const char* id;
    size_t recordSize;
    RecordList PresetData::*list;
  } lists[] = {
      {"phdr", PRESET_SIZE, &PresetData::presets},
      {"pbag", BAG_SIZE, &PresetData::presetBags},
      {"pmod", MODULATOR_SIZE, &PresetData::presetModulators},
      {"pgen", GENERATOR_SIZE, &PresetData::presetGenerators},
      {"inst", INSTRUMENT_SIZE, &PresetData::instruments},
      {"ibag", BAG_SIZE, &PresetData::instrumentBags},
      {"imod", MODULATOR_SIZE, &PresetData::instrumentModulators},
      {"igen", GENERATOR_SIZE, &PresetData::instrumentGenerators},
      {"shdr", SAMPLE_SIZE, &PresetData::samples},
  };
  for (const auto& list : lists) {
    const auto chunk = chunks->find(list.id);
    if (chunk == chunks->end()) {
      return Damaged(std::string("no '") + list.id + "' list");
    }
    if (chunk->second.size % list.recordSize != 0) {
      return Damaged(std::string("the '") + list.id + "' list is not whole records");
    }
    data.*list.list = RecordList{
        std::string_view(form.presetData).substr(chunk->second.offset, chunk->second.size),
        list.recordSize};
  }
  // Every list of headers and bags ends in a record that only closes the last one.
  for (const RecordList* list :
       {&data.presets, &data.presetBags, &data.instruments, &data.instrumentBags, &data.samples}) {
    if (list->Count() == 0) {
      return Damaged("a list without its closing record");
    }
  }
  return data;
}

// Checks that the records of `headers` index `items` in order: each one's index (a 16-bit field
// at `indexAt`) at or after the one before, and none past `limit`.
Result<void> IndexesInOrder(const RecordList& headers, size_t indexAt, size_t limit,
                            const std::string& what) {
  size_t before = 0;
  for (size_t i = 0; i < headers.Count(); ++i) {
    const size_t index = U16(headers.Record(i), indexAt);
    if (index < before || index > limit) {
      return Damaged(what + " out of order");
    }
    before = index;
  }
  return Done();
}

Result<void> CheckIndexes(const PresetData& data) {
  const struct {
    const RecordList& headers;
    size_t indexAt;
    size_t limit;
    const char* what;
  } checks[] = {
      {data.presets, PRESET_BAG_AT, data.presetBags.Count() - 1, "the presets' zones"},
      {data.presetBags, 0, data.presetGenerators.Count(), "the preset zones' generators"},
      {data.presetBags, 2, data.presetModulators.Count(), "the preset zones' modulators"},
      {data.instruments, INSTRUMENT_BAG_AT, data.instrumentBags.Count() - 1,
       "the instruments' zones"},
      {data.instrumentBags, 0, data.instrumentGenerators.Count(),
       "the instrument zones' generators"},
      {data.instrumentBags, 2, data.instrumentModulators.Count(),
       "the instrument zones' modulators"},
  };
  for (const auto& check : checks) {
    if (Result<void> inOrder =
            IndexesInOrder(check.headers, check.indexAt, check.limit, check.what);
        !inOrder.ok()) {
      return inOrder;
    }
  }
  return Done();
}

// A zone as a synthesizer reads its generators: a key range counts only as the first generator,
// a velocity range only as the first or after the key range, and the instrument (or sample) ends
// the list, whatever follows it being ignored.
struct ZoneReading {
  uint8_t keyLow = 0, keyHigh = 127, velocityLow = 0, velocityHigh = 127;
  std::optional<uint16_t> target;  // the instrument or sample it plays
  size_t generatorCount = 0;       // those up to the target and with it
};

ZoneReading ReadZone(const RecordList& generators, size_t first, size_t end, uint16_t targetGen) {
  ZoneReading zone;
  int level = 0;
  zone.generatorCount = end - first;
  for (size_t i = first; i < end; ++i) {
    const std::string_view record = generators.Record(i);
    const uint16_t oper = U16(record, 0);
    const auto low = static_cast<uint8_t>(record[2]);
    const auto high = static_cast<uint8_t>(record[3]);
    if (oper == GEN_KEY_RANGE) {
      if (level == 0) {
        zone.keyLow = low;
        zone.keyHigh = high;
        level = 1;
      }
    } else if (oper == GEN_VELOCITY_RANGE) {
      if (level <= 1) {
        zone.velocityLow = low;
        zone.velocityHigh = high;
        level = 2;
      }
    } else if (oper == targetGen) {
      zone.target = U16(record, 2);
      zone.generatorCount = i + 1 - first;
      break;
    } else {
      level = 2;
    }
  }
  return zone;
}

// Whether a note falls in the zone's ranges. A range whose low end is above its high end is read
// as reaching every note: keeping a zone too many costs only bytes.
bool Reaches(const ZoneReading& zone, KeyVelocity note) {
  const auto inside = [](uint8_t low, uint8_t high, uint8_t value) {
    return low > high || (low <= value && value <= high);
  };
  return inside(zone.keyLow, zone.keyHigh, note.key) &&
         inside(zone.velocityLow, zone.velocityHigh, note.velocity);
}

// A zone that stays: its bag, and how it reads.
struct KeptZone {
  size_t bag;
  ZoneReading reading;
};

// Told each note that reaches a zone, with the instrument or sample the zone plays.
using ReachedNote = std::function<void(uint16_t target, KeyVelocity note)>;

// The zones of the header at `header` (bags from its index to the next header's) that stay: the
// global zone (the first, when it plays nothing), and those that `notes` reach and `playable`
// allows. A zone that plays nothing and is not the first is one a synthesizer drops.
Result<std::vector<KeptZone>> KeptZones(const RecordList& headers, size_t bagAt, size_t header,
                                        const RecordList& bags, const RecordList& generators,
                                        uint16_t targetGen, size_t targetCount,
                                        const std::vector<KeyVelocity>& notes,
                                        const std::function<bool(uint16_t)>& playable,
                                        const ReachedNote& reached) {
  std::vector<KeptZone> kept;
  const size_t firstBag = U16(headers.Record(header), bagAt);
  const size_t endBag = U16(headers.Record(header + 1), bagAt);
  for (size_t bag = firstBag; bag < endBag; ++bag) {
    const ZoneReading zone =
        ReadZone(generators, U16(bags.Record(bag), 0), U16(bags.Record(bag + 1), 0), targetGen);
    if (!zone.target) {
      if (bag == firstBag) {
        kept.push_back({bag, zone});
      }
      continue;
    }
    if (*zone.target >= targetCount) {
      return Damaged(targetGen == GEN_INSTRUMENT ? "a preset zone names no instrument"
                                                 : "an instrument zone names no sample");
    }
    if (!playable(*zone.target)) {
      continue;
    }
    bool reachedAny = false;
    for (const KeyVelocity note : notes) {
      if (Reaches(zone, note)) {
        reachedAny = true;
        reached(*zone.target, note);
      }
    }
    if (reachedAny) {
      kept.push_back({bag, zone});
    }
  }
  return kept;
}

void SortUnique(std::vector<KeyVelocity>& notes) {
  const auto order = [](KeyVelocity a, KeyVelocity b) {
    return a.key != b.key ? a.key < b.key : a.velocity < b.velocity;
  };
  std::sort(notes.begin(), notes.end(), order);
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
}

// The new lists of one level (presets or instruments): headers, bags, modulators, generators.
struct Level {
  std::string headers, bags, modulators, generators;
};

// Appends a header and its kept zones, the zones' target generators renumbered by `renumber`.
void AppendHeader(Level& level, std::string_view header, size_t bagAt,
                  const std::vector<KeptZone>& zones, const RecordList& bags,
                  const RecordList& modulators, const RecordList& generators,
                  const std::map<uint16_t, uint16_t>& renumber) {
  std::string record(header);
  PutU16(record, bagAt, static_cast<uint16_t>(level.bags.size() / BAG_SIZE));
  level.headers += record;
  for (const KeptZone& zone : zones) {
    AppendU16(level.bags, static_cast<uint16_t>(level.generators.size() / GENERATOR_SIZE));
    AppendU16(level.bags, static_cast<uint16_t>(level.modulators.size() / MODULATOR_SIZE));
    const size_t firstGen = U16(bags.Record(zone.bag), 0);
    level.generators += generators.bytes.substr(firstGen * GENERATOR_SIZE,
                                                zone.reading.generatorCount * GENERATOR_SIZE);
    if (zone.reading.target) {
      PutU16(level.generators, level.generators.size() - 2, renumber.at(*zone.reading.target));
    }
    const size_t firstMod = U16(bags.Record(zone.bag), 2);
    const size_t endMod = U16(bags.Record(zone.bag + 1), 2);
    level.modulators +=
        modulators.bytes.substr(firstMod * MODULATOR_SIZE, (endMod - firstMod) * MODULATOR_SIZE);
  }
}

// Closes the lists: the last header, bag, modulator and generator, which only end the others.
void CloseLevel(Level& level, std::string_view lastHeader, size_t bagAt) {
  std::string record(lastHeader);
  PutU16(record, bagAt, static_cast<uint16_t>(level.bags.size() / BAG_SIZE));
  level.headers += record;
  AppendU16(level.bags, static_cast<uint16_t>(level.generators.size() / GENERATOR_SIZE));
  AppendU16(level.bags, static_cast<uint16_t>(level.modulators.size() / MODULATOR_SIZE));
  level.modulators.append(MODULATOR_SIZE, '\0');
  level.generators.append(GENERATOR_SIZE, '\0');
}

// Whether the sample's data lies in the file, as a synthesizer checks it (one outside is
// disabled and sounds nothing), and is not in a ROM.
bool Playable(std::string_view sample, const Form& form) {
  const uint16_t type = U16(sample, SAMPLE_TYPE_AT);
  const uint32_t start = U32(sample, SAMPLE_START_AT);
  const uint32_t end = U32(sample, SAMPLE_END_AT);
  const uint64_t limit =
      (type & SAMPLE_COMPRESSED) != 0 ? form.samples.size : form.samples.size / BYTES_PER_POINT;
  return (type & SAMPLE_ROM) == 0 && start <= end && end <= limit;
}

// The new sample data: 16-bit points (and their low bytes), or compressed data.
struct SampleData {
  std::string points;
  std::string lowBytes;
};

uint32_t Shifted(uint32_t value, int64_t shift) {
  const int64_t moved = int64_t{value} + shift;
  return static_cast<uint32_t>(std::clamp<int64_t>(moved, 0, std::numeric_limits<uint32_t>::max()));
}

// A stretch of the whole file's sample data that the cut copies: in points (bytes for compressed
// data), from `start` up to `end`, the part past the whole data read as zeros.
struct Stretch {
  uint64_t start;
  uint64_t end;
  int64_t shift = 0;  // where it lies in the cut, less where it lay
};

// The stretches that hold every one of `spans`, overlapping ones merged, so that samples sharing
// data share it in the cut too and nothing is copied twice.
std::vector<Stretch> Merged(std::vector<Stretch> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
  std::vector<Stretch> merged;
  for (const Stretch& span : spans) {
    if (!merged.empty() && span.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// The stretch among `merged` that holds `start`.
const Stretch& StretchOf(const std::vector<Stretch>& merged, uint64_t start) {
  const auto after = std::upper_bound(merged.begin(), merged.end(), start,
                                      [](uint64_t at, const Stretch& s) { return at < s.start; });
  return *std::prev(after);
}

// Copies `stretch` of the data at `extent` (`unit` bytes a point) to the end of `out`, zeros where
// it passes the extent's end.
Result<void> CopyStretch(const SoundFontSource& source, Extent extent, uint64_t unit,
                         const Stretch& stretch, std::string& out) {
  const uint64_t available = extent.size / unit;
  const uint64_t copied = std::min(stretch.end, available) - std::min(stretch.start, available);
  const std::optional<std::string> bytes =
      ReadAt(source, extent.offset + stretch.start * unit, copied * unit);
  if (!bytes) {
    return Failure{CUT_SHORT};
  }
  out += *bytes;
  out.append(static_cast<size_t>((stretch.end - stretch.start - copied) * unit), '\0');
  return Done();
}

bool Compressed(std::string_view sample) {
  return (U16(sample, SAMPLE_TYPE_AT) & SAMPLE_COMPRESSED) != 0;
}

// Copies the data of `samples` (playable ones) into `data` and moves their headers (in place) to
// where it now lies: 16-bit samples with the points up to GUARD_POINTS past their end, their loop
// points moved with them; compressed ones byte for byte, their loop points counting from their
// start as before.
Result<void> CopySamples(const SoundFontSource& source, const Form& form,
                         std::vector<std::string>& samples, SampleData& data) {
  std::vector<Stretch> pointSpans, byteSpans;
  for (const std::string& sample : samples) {
    const uint64_t start = U32(sample, SAMPLE_START_AT);
    const uint64_t end = U32(sample, SAMPLE_END_AT);
    if (Compressed(sample)) {
      byteSpans.push_back({start, end});
    } else {
      pointSpans.push_back({start, end + GUARD_POINTS});
    }
  }
  std::vector<Stretch> points = Merged(pointSpans);
  std::vector<Stretch> bytes = Merged(byteSpans);
  for (Stretch& stretch : points) {
    const uint64_t at = data.points.size() / BYTES_PER_POINT;
    if (at + (stretch.end - stretch.start) > std::numeric_limits<uint32_t>::max()) {
      return Damaged("more sample data than a SoundFont holds");
    }
    stretch.shift = static_cast<int64_t>(at) - static_cast<int64_t>(stretch.start);
    if (Result<void> copied =
            CopyStretch(source, form.samples, BYTES_PER_POINT, stretch, data.points);
        !copied.ok()) {
      return copied;
    }
    if (form.samples24) {
      if (Result<void> copied = CopyStretch(source, *form.samples24, 1, stretch, data.lowBytes);
          !copied.ok()) {
        return copied;
      }
    }
  }
  for (Stretch& stretch : bytes) {
    const uint64_t at = data.points.size();
    if (at + (stretch.end - stretch.start) > std::numeric_limits<uint32_t>::max()) {
      return Damaged("more sample data than a SoundFont holds");
    }
    stretch.shift = static_cast<int64_t>(at) - static_cast<int64_t>(stretch.start);
    if (Result<void> copied = CopyStretch(source, form.samples, 1, stretch, data.points);
        !copied.ok()) {
      return copied;
    }
  }
  for (std::string& sample : samples) {
    const bool compressed = Compressed(sample);
    const int64_t shift =
        StretchOf(compressed ? bytes : points, U32(sample, SAMPLE_START_AT)).shift;
    for (const size_t field : {SAMPLE_START_AT, SAMPLE_END_AT}) {
      PutU32(sample, field, Shifted(U32(sample, field), shift));
    }
    if (!compressed) {
      for (const size_t field : {SAMPLE_LOOP_START_AT, SAMPLE_LOOP_END_AT}) {
        PutU32(sample, field, Shifted(U32(sample, field), shift));
      }
    }
  }
  // Every chunk of the cut is of even size, so that no reader need know about pad bytes.
  if (data.points.size() % 2 != 0) {
    data.points.push_back('\0');
  }
  if (form.samples24) {
    const size_t count = data.points.size() / BYTES_PER_POINT;
    data.lowBytes.resize(count + count % 2, '\0');
  }
  return Done();
}

}  // namespace

SoundFontSource MemorySource(std::string_view bytes) {
  return SoundFontSource{bytes.size(), [bytes](uint64_t offset, std::span<char> out) {
                           if (out.size() > bytes.size() || offset > bytes.size() - out.size()) {
                             return false;
                           }
                           std::memcpy(out.data(), bytes.data() + offset, out.size());
                           return true;
                         }};
}

Result<SoundFontSource> FileSource(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failure{std::string("cannot read SoundFont: ") + std::strerror(errno)};
  }
  // The descriptor is closed with the last copy of the reader; it was only read, so its close has
  // nothing to report.
  const std::shared_ptr<const int> file(new int(fd), [](const int* open) {
    close(*open);
    delete open;
  });
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Failure{"cannot read SoundFont: not a regular file"};
  }
  return SoundFontSource{
      static_cast<uint64_t>(info.st_size), [file](uint64_t offset, std::span<char> out) {
        size_t done = 0;
        while (done < out.size()) {
          const ssize_t got =
              pread(*file, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
          if (got < 0 && errno == EINTR) {
            continue;
          }
          if (got <= 0) {
            return false;
          }
          done += static_cast<size_t>(got);
        }
        return true;
      }};
}

Result<CutSoundFont> CutSoundFontFor(const SoundFontSource& source,
                                     const std::vector<PresetNotes>& presets) {
  const Result<Form> readForm = ReadForm(source);
  if (!readForm.ok()) {
    return readForm.failure();
  }
  const Form& form = readForm.value();
  const Result<PresetData> readData = ReadPresetData(form);
  if (!readData.ok()) {
    return readData.failure();
  }
  const PresetData& data = readData.value();
  if (const Result<void> checked = CheckIndexes(data); !checked.ok()) {
    return checked.failure();
  }

  // The presets asked for (every one of a bank and number, should there be two), with their notes.
  std::map<size_t, std::vector<KeyVelocity>> presetNotes;
  for (size_t p = 0; p + 1 < data.presets.Count(); ++p) {
    const std::string_view record = data.presets.Record(p);
    for (const PresetNotes& asked : presets) {
      if (U16(record, PRESET_BANK_AT) == asked.bank &&
          U16(record, PRESET_NUMBER_AT) == asked.program) {
        auto& notes = presetNotes[p];
        notes.insert(notes.end(), asked.notes.begin(), asked.notes.end());
      }
    }
  }

  const size_t instrumentCount = data.instruments.Count() - 1;
  const size_t sampleCount = data.samples.Count() - 1;
  std::map<size_t, std::vector<KeptZone>> presetZones;
  std::map<uint16_t, std::vector<KeyVelocity>> instrumentNotes;
  // Each preset zone's notes go on to its instrument, whose zones must take the same notes.
  for (auto& [preset, notes] : presetNotes) {
    SortUnique(notes);
    auto kept = KeptZones(
        data.presets, PRESET_BAG_AT, preset, data.presetBags, data.presetGenerators, GEN_INSTRUMENT,
        instrumentCount, notes, [](uint16_t) { return true; },
        [&](uint16_t instrument, KeyVelocity note) {
          instrumentNotes[instrument].push_back(note);
        });
    if (!kept.ok()) {
      return kept.failure();
    }
    presetZones[preset] = std::move(kept).value();
  }
  std::map<size_t, std::vector<KeptZone>> instrumentZones;
  std::set<uint16_t> keptSamples;
  for (auto& [instrument, notes] : instrumentNotes) {
    SortUnique(notes);
    const auto playable = [&](uint16_t sample) {
      return Playable(data.samples.Record(sample), form);
    };
    auto kept = KeptZones(data.instruments, INSTRUMENT_BAG_AT, instrument, data.instrumentBags,
                          data.instrumentGenerators, GEN_SAMPLE_ID, sampleCount, notes, playable,
                          [](uint16_t, KeyVelocity) {});
    if (!kept.ok()) {
      return kept.failure();
    }
    for (const KeptZone& zone : kept.value()) {
      if (zone.reading.target) {
        keptSamples.insert(*zone.reading.target);
      }
    }
    instrumentZones[instrument] = std::move(kept).value();
  }
  // A stereo sample's partner comes with it, so that every link names a sample of the file.
  for (std::vector<uint16_t> waiting(keptSamples.begin(), keptSamples.end()); !waiting.empty();) {
    const std::string_view sample = data.samples.Record(waiting.back());
    waiting.pop_back();
    const uint16_t link = U16(sample, SAMPLE_LINK_AT);
    if ((U16(sample, SAMPLE_TYPE_AT) & SAMPLE_LINK_KINDS) != 0 && link < sampleCount &&
        Playable(data.samples.Record(link), form) && keptSamples.insert(link).second) {
      waiting.push_back(link);
    }
  }

  // The samples, numbered anew in their first order, their data copied.
  std::map<uint16_t, uint16_t> sampleNumbers;
  std::vector<std::string> sampleRecords;
  for (const uint16_t sample : keptSamples) {
    sampleNumbers.emplace(sample, static_cast<uint16_t>(sampleNumbers.size()));
    sampleRecords.emplace_back(data.samples.Record(sample));
  }
  SampleData sampleData;
  if (const Result<void> copied = CopySamples(source, form, sampleRecords, sampleData);
      !copied.ok()) {
    return copied.failure();
  }
  std::string sampleHeaders;
  for (std::string& header : sampleRecords) {
    const auto partner = sampleNumbers.find(U16(header, SAMPLE_LINK_AT));
    PutU16(header, SAMPLE_LINK_AT, partner != sampleNumbers.end() ? partner->second : 0);
    sampleHeaders += header;
  }
  sampleHeaders += data.samples.Record(sampleCount);

  std::map<uint16_t, uint16_t> instrumentNumbers;
  for (const auto& [instrument, zones] : instrumentZones) {
    instrumentNumbers.emplace(static_cast<uint16_t>(instrument),
                              static_cast<uint16_t>(instrumentNumbers.size()));
  }
  Level instrumentLevel;
  for (const auto& [instrument, zones] : instrumentZones) {
    AppendHeader(instrumentLevel, data.instruments.Record(instrument), INSTRUMENT_BAG_AT, zones,
                 data.instrumentBags, data.instrumentModulators, data.instrumentGenerators,
                 sampleNumbers);
  }
  CloseLevel(instrumentLevel, data.instruments.Record(instrumentCount), INSTRUMENT_BAG_AT);

  Level presetLevel;
  for (const auto& [preset, zones] : presetZones) {
    AppendHeader(presetLevel, data.presets.Record(preset), PRESET_BAG_AT, zones, data.presetBags,
                 data.presetModulators, data.presetGenerators, instrumentNumbers);
  }
  CloseLevel(presetLevel, data.presets.Record(data.presets.Count() - 1), PRESET_BAG_AT);

  std::string samples;
  AppendChunk(samples, "smpl", sampleData.points);
  if (form.samples24) {
    AppendChunk(samples, "sm24", sampleData.lowBytes);
  }
  std::string presetData;
  AppendChunk(presetData, "phdr", presetLevel.headers);
  AppendChunk(presetData, "pbag", presetLevel.bags);
  AppendChunk(presetData, "pmod", presetLevel.modulators);
  AppendChunk(presetData, "pgen", presetLevel.generators);
  AppendChunk(presetData, "inst", instrumentLevel.headers);
  AppendChunk(presetData, "ibag", instrumentLevel.bags);
  AppendChunk(presetData, "imod", instrumentLevel.modulators);
  AppendChunk(presetData, "igen", instrumentLevel.generators);
  AppendChunk(presetData, "shdr", sampleHeaders);

  std::string riffForm = "sfbk";
  AppendChunk(riffForm, "LIST", "INFO" + form.info);
  AppendChunk(riffForm, "LIST", "sdta" + samples);
  AppendChunk(riffForm, "LIST", "pdta" + presetData);
  CutSoundFont cut;
  AppendChunk(cut.bytes, "RIFF", riffForm);
  return cut;
}
