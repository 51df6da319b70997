// The page's synthesizer: FluidSynth in WebAssembly, running in an audio worklet with the player
// that schedules the song's notes beside it (engine_worklet.js). Its modules and the SoundFont
// are carried in the page, compressed; a page opened as a file has an opaque origin, so the
// worklet's modules are given as data: addresses, which its policy allows.
import { AudioWorkletNodeSynthesizer } from "js-synthesizer";
import { unpack, base64Of } from "./carried.js";

// FluidSynth's own output level, as the exporter's renders use it.
const SYNTH_GAIN = 0.2;

async function moduleAddress(element) {
  return "data:text/javascript;base64," + base64Of(await unpack(element, "gzip"));
}

// Starts the synthesizer on `context` with the song and its SoundFont; resolves to the engine
// once it can play. `onReport` hears the engine's reports ({type, run, clock}).
export async function startSynth(context, song, onReport, stages = {}) {
  const stage = (name) => { stages[name] = Math.round(performance.now()); };
  stage("start");
  const [fluidsynth, worklet, player] = await Promise.all(
    ["engine-fluidsynth", "engine-worklet", "engine-player"].map(
      (id) => moduleAddress(document.getElementById(id))));
  stage("modulesUnpacked");
  const soundFont = unpack(document.getElementById("soundfont"), "deflate");
  // In order: the worklet's synthesizer needs FluidSynth, the player needs both.
  for (const address of [fluidsynth, worklet, player]) {
    await context.audioWorklet.addModule(address);
  }
  stage("modulesAdded");
  const synth = new AudioWorkletNodeSynthesizer();
  synth.init(context.sampleRate);
  const node = synth.createAudioNode(context, { initialGain: SYNTH_GAIN });
  // The gain that masters the song, so that everything at full volume is its mastered level.
  const master = new GainNode(context, { gain: Math.pow(10, song.gainDb / 20) });
  node.connect(master).connect(context.destination);
  const soundFontBytes = await soundFont;
  stage("soundFontUnpacked");
  await synth.loadSFont(soundFontBytes.buffer);
  stage("soundFontLoaded");
  const channel = new MessageChannel();
  const ready = new Promise((resolve) => {
    channel.port1.onmessage = ({ data }) => {
      if (data.type === "ready") {
        resolve();
      }
      onReport(data);
    };
  });
  await synth.callFunction("velmoraStartEngine", { port: channel.port2, ...song.engine },
                           [channel.port2]);
  await ready;
  const tell = (message) => channel.port1.postMessage(message);
  return {
    play: (fromMs, loop, countIn) => tell({ type: "play", fromMs, loop, countIn }),
    pause: () => tell({ type: "pause" }),
    loop: (loop, countIn) => tell({ type: "loop", loop, countIn }),
    tempo: (rate) => tell({ type: "tempo", rate }),
    transpose: (semitones) => tell({ type: "transpose", semitones }),
    // Expression (controller 11) scales a channel without touching the song's own volume; the
    // synthesizer ramps each change over a block, so none clicks.
    level: (channel, share) => synth.midiControl(channel, 11, Math.round(127 * share)),
  };
}
