// What a player chooses to practise with: their own part, a transposition for another key, and
// the instrument they read for. The choice is kept in the page's address fragment
// ("#part=flute&transpose=1&in=bb"), so that a link or a bookmark opens the page the same way.

// How far the music may be moved, in semitones either way.
export const TRANSPOSE_LIMIT = 6;

// The instruments a part can be written for, each with how far above the sound it is written.
export const READINGS = [
  { id: "", name: "Concert pitch", writtenUp: 0 },
  { id: "bb", name: "in B\u266D", writtenUp: 2 },  // a major second
  { id: "eb", name: "in E\u266D", writtenUp: 9 },  // a major sixth
  { id: "f", name: "in F", writtenUp: 7 },  // a perfect fifth
];

// The major key whose tonic is that many semitones above C, as the score library writes it:
// by its number of sharps (positive) or flats (negative).
const FIFTHS_OF_TONIC = [0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5];
const TONIC_NAMES = ["C", "D\u266D", "D", "E\u266D", "E", "F", "F\u266F", "G", "A\u266D", "A",
                     "B\u266D", "B"];

const textOf = (xml) => xml.replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">")
  .replace(/&quot;/g, "\"").replace(/&apos;/g, "'").replace(/&amp;/g, "&").trim();

// A part's name as the fragment writes it: "Acoustic Guitar" is "acoustic-guitar".
export function slugOf(name) {
  return name.toLowerCase().normalize("NFKD").replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

// The parts of a MusicXML score, in score order: {index, name, slug, channels} (0-based MIDI
// channels), and the key its first bar is written in ({fifths, mode}).
export function scoreOfMusicXml(text) {
  const list = (/<part-list>([\s\S]*?)<\/part-list>/.exec(text) || ["", ""])[1];
  const parts = Array.from(list.matchAll(/<score-part\b[^>]*>([\s\S]*?)<\/score-part>/g),
                           ([, body], index) => {
    const name = textOf((/<part-name>([\s\S]*?)<\/part-name>/.exec(body) || ["", ""])[1]);
    const channels = [...new Set(Array.from(body.matchAll(/<midi-channel>\s*(\d+)\s*</g),
                                            ([, channel]) => Number(channel) - 1))];
    return { index, name, slug: slugOf(name), channels };
  });
  const key = /<key>[\s\S]*?<fifths>\s*(-?\d+)\s*<\/fifths>(?:\s*<mode>\s*(\w+)\s*<\/mode>)?/
    .exec(text);
  return { parts, key: { fifths: key ? Number(key[1]) : 0, mode: key && key[2] ? key[2] : "major" } };
}

function wholeNumberIn(text, limit) {
  const value = /^[+-]?\d+$/.test(text || "") ? Number(text) : 0;
  return Math.abs(value) <= limit ? value : 0;
}

// The choice a fragment asks for, among the parts named by `slugs`. What it does not name, or
// names wrongly, is the default: all parts, in the song's key, at concert pitch.
export function readFragment(hash, slugs) {
  const fields = new URLSearchParams(String(hash || "").replace(/^#/, ""));
  const part = fields.get("part");
  const reading = fields.get("in");
  return {
    part: part && slugs.includes(part.toLowerCase()) ? part.toLowerCase() : null,
    transpose: wholeNumberIn(fields.get("transpose"), TRANSPOSE_LIMIT),
    reading: READINGS.some((r) => r.id && r.id === reading) ? reading : "",
  };
}

// The fragment of a choice: empty for the default.
export function fragmentOf(choice) {
  const fields = [];
  if (choice.part) {
    fields.push("part=" + choice.part);
  }
  if (choice.transpose) {
    fields.push("transpose=" + choice.transpose);
  }
  if (choice.reading) {
    fields.push("in=" + choice.reading);
  }
  return fields.length ? "#" + fields.join("&") : "";
}

// How many semitones above the sound a part is written: the reading's interval, which only
// the chosen part takes.
export function writtenUp(choice) {
  const reading = READINGS.find((r) => r.id === choice.reading) || READINGS[0];
  return choice.part ? reading.writtenUp : 0;
}

// The name of the key `key` ({fifths, mode}) becomes moved up by `semitones`, spelt as the score
// library spells it: "C major" from B major up one.
export function keyName(key, semitones) {
  const fifths = ((key.fifths + 6) % 12 + 12) % 12 - 6;  // 7 sharps are 5 flats, and so on
  const minor = key.mode === "minor";
  const majorTonic = FIFTHS_OF_TONIC.indexOf(fifths === -6 ? 6 : fifths);
  const tonic = (((majorTonic + semitones + (minor ? 9 : 0)) % 12) + 12) % 12;
  return TONIC_NAMES[tonic] + (minor ? " minor" : " major");
}

// What a transposition is called: "+1 semitone", "−2 semitones", or the song's own key.
export function transposeName(semitones) {
  if (!semitones) {
    return "In the song's key";
  }
  return (semitones > 0 ? "+" : "\u2212") + Math.abs(semitones) +
         (Math.abs(semitones) === 1 ? " semitone" : " semitones");
}
