// Runs in the audio worklet before the synthesizer's own worklet module: its processor is
// registered as it is, but without the status message it posts to the page after every block of
// 128 frames, which the page never reads. The audio thread then only renders.
const register = globalThis.registerProcessor;
globalThis.registerProcessor = (name, Processor) => register(name, class extends Processor {
  process(inputs, outputs) {
    if (this.synth) {
      this.synth.render(outputs[0]);
    }
    return true;
  }
});
