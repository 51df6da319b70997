// The player inside the audio worklet, beside the synthesizer it plays: it lays the song's notes
// out on FluidSynth's sequencer a second ahead, a window at a time, woken by a timer event of the
// sequencer itself. So the timing of every note is the audio thread's, whatever the page's main
// thread is doing. The page tells it to play, pause, loop and change tempo through a message
// port, and it tells the page how its ticks stand against the audio clock.
import { readEvents, eventsBetween, lastTickOf, songMsAtTick, soundingKey } from "./schedule.js";

const AHEAD_SECONDS = 1;  // how far ahead the notes are scheduled
// How often it wakes to schedule more: a little at a time, so that no block of the audio thread
// takes long.
const WAKE_SECONDS = 0.1;
const TICKS_PER_SECOND = 1000;  // at the song's own tempo: a tick is a millisecond of the song

function startEngine(synth, setup) {
  const { port, messages, timing, clicks, songEndMs, endOfSoundMs } = setup;
  // FluidSynth keeps its module on the worklet scope's class.
  const wasm = AudioWorkletGlobalScope.wasmModule;
  const JSSynth = globalThis.JSSynth;
  const { notes, setup: controls } = readEvents(messages);
  for (const { status, data1, data2, channel } of controls) {
    if (status === 0xb0) {
      synth.midiControl(channel, data1, data2);
    } else if (status === 0xc0) {
      synth.midiProgramChange(channel, data1);
    }
  }
  // The metronome and the count-in each on a channel of their own, playing the song's drum kit
  // without reverb or chorus.
  for (const channel of [clicks.metronomeChannel, clicks.countInChannel]) {
    synth.midiSetChannelType(channel, true);
    synth.midiProgramChange(channel, 0);
    synth.midiControl(channel, 7, clicks.volume);
    synth.midiControl(channel, 91, 0);
    synth.midiControl(channel, 93, 0);
  }

  let sequencer = null;
  let feeder = -1;
  let rate = 1;
  let run = null;
  let scheduledTo = 0;
  let generation = 0;
  let semitones = 0;  // the transposition of every pitched note

  const nowTick = () => wasm._fluid_sequencer_get_tick(sequencer.getRaw());
  const ticksAhead = () => AHEAD_SECONDS * TICKS_PER_SECOND * rate;

  function report(type) {
    port.postMessage({ type, run, clock: { contextTime: globalThis.currentTime, tick: nowTick(),
                                           ticksPerSecond: TICKS_PER_SECOND * rate } });
  }

  function send(event) {
    if (event.type === "click") {
      const channel = event.countIn ? clicks.countInChannel : clicks.metronomeChannel;
      for (const key of event.accent ? clicks.accentKeys : clicks.beatKeys) {
        sequencer.sendEventToClientAt(-1, { type: "noteon", channel, key, vel: clicks.velocity },
                                      event.tick, true);
        sequencer.sendEventToClientAt(-1, { type: "noteoff", channel, key },
                                      event.tick + clicks.lengthMs, true);
      }
    } else {
      const key = soundingKey(event.channel, event.key, semitones);
      const message = event.type === "on"
        ? { type: "noteon", channel: event.channel, key, vel: event.velocity }
        : { type: "noteoff", channel: event.channel, key };
      sequencer.sendEventToClientAt(-1, message, event.tick, true);
    }
  }

  function wakeAt(tick) {
    sequencer.sendEventToClientAt(feeder, { type: "timer", data: generation }, Math.ceil(tick), true);
  }

  // Schedules what the run plays up to a second ahead of `tick`, and wakes again shortly.
  function feed(tick) {
    if (!run) {
      return;
    }
    const last = lastTickOf(run);
    const to = Math.min(Math.ceil(tick + ticksAhead()), last + 1);
    if (to > scheduledTo) {
      for (const event of eventsBetween(run, notes, timing, scheduledTo, to)) {
        send(event);
      }
      scheduledTo = to;
    }
    wakeAt(scheduledTo > last ? last : tick + WAKE_SECONDS * TICKS_PER_SECOND * rate);
  }

  // A timer of an earlier run (or tempo) is let go: its generation is in the event's data.
  function onTimer(tick, _type, event) {
    if (event.getData() !== generation || !run) {
      return;
    }
    if (tick >= lastTickOf(run)) {
      run = null;
      report("ended");
      return;
    }
    feed(tick);
  }

  function silence() {
    sequencer.removeAllEvents();
    ++generation;
    for (let channel = 0; channel < 16; ++channel) {
      synth.midiAllNotesOff(channel);
    }
  }

  function startRun(fromMs, loop, countIn, continues) {
    const tick = nowTick() + 1;
    const countInTicks = countIn ? timing.barMs : 0;
    run = { fromMs, loop, startTick: tick + countInTicks, countInTicks, continues,
            songEndMs, endOfSoundMs };
    scheduledTo = tick;
    feed(tick - 1);
    report("run");
  }

  const actions = {
    play({ fromMs, loop, countIn }) {
      if (run) {
        silence();
      } else {
        sequencer.removeAllEvents();
        ++generation;
      }
      startRun(fromMs, loop, countIn, false);
    },
    pause() {
      silence();
      run = null;
      report("paused");
    },
    // A new loop while playing: where the music is inside it, it goes on without a break;
    // elsewhere it starts again at the loop's start.
    loop({ loop, countIn }) {
      if (!run) {
        return;
      }
      const tick = nowTick() + 1;
      const at = songMsAtTick(run, tick);
      const inside = !loop || (at >= loop.startMs && at < loop.endMs);
      if (tick >= run.startTick && inside) {
        sequencer.removeAllEvents();
        ++generation;
        startRun(at, loop, false, true);
      } else {
        silence();
        startRun(inside ? run.fromMs : loop.startMs, loop, countIn, false);
      }
    },
    // A new transposition while playing: the notes sounding stop (their note-offs would go to the
    // old keys), and the music goes on from where it is in the new key.
    transpose({ semitones: newSemitones }) {
      semitones = newSemitones;
      if (!run) {
        return;
      }
      const tick = nowTick() + 1;
      const at = tick >= run.startTick ? songMsAtTick(run, tick) : run.fromMs;
      silence();
      startRun(at, run.loop, false, false);
    },
    tempo({ rate: newRate }) {
      rate = newRate;
      sequencer.setTimeScale(TICKS_PER_SECOND * rate);
      report("tempo");
      if (run) {
        ++generation;  // one chain of timers, woken for the new tempo's windows
        feed(nowTick());
      }
    },
  };

  JSSynth.Synthesizer.createSequencer().then((made) => {
    sequencer = made;
    return sequencer.registerSynthesizer(synth);
  }).then(() => {
    feeder = JSSynth.Synthesizer.registerSequencerClient(sequencer, "velmora-feeder", onTimer, 0);
    port.onmessage = ({ data }) => actions[data.type](data);
    report("ready");
  });
}

globalThis.velmoraStartEngine = startEngine;
