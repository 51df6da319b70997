// The mixer: mute, solo and a volume for each instrument, and the metronome's volume. It says
// each channel's share of its full level; the synthesizer applies it at once.

// Each instrument's share: mute wins over solo; with any instrument soloed, only those sound.
export function channelShares(parts) {
  const anySolo = parts.some((part) => part.solo);
  return parts.map((part) => (part.mute || (anySolo && !part.solo) ? 0 : part.volume));
}

export function makeMixer(onChange) {
  const rows = Array.from(document.querySelectorAll("#mixer .part"), (element) => ({
    element,
    channel: Number(element.dataset.channel),
    mute: element.querySelector(".mute"),
    solo: element.querySelector(".solo"),
    volume: element.querySelector(".volume"),
    name: element.querySelector(".name").textContent,
  }));
  const pressed = (button) => button.getAttribute("aria-pressed") === "true";
  const metronomeVolume = document.getElementById("metronome-volume");

  function levels() {
    const shares = channelShares(rows.map((row) => ({
      mute: pressed(row.mute), solo: pressed(row.solo), volume: Number(row.volume.value) })));
    rows.forEach((row, index) => row.element.classList.toggle("silent", shares[index] === 0));
    return { channels: rows.map((row, index) => ({ channel: row.channel, share: shares[index] })),
             metronome: Number(metronomeVolume.value) };
  }

  for (const row of rows) {
    for (const toggle of [row.mute, row.solo]) {
      toggle.addEventListener("click", () => {
        toggle.setAttribute("aria-pressed", String(!pressed(toggle)));
        onChange(levels());
      });
    }
    row.volume.addEventListener("input", () => onChange(levels()));
  }
  metronomeVolume.addEventListener("input", () => onChange(levels()));
  // One player's part (its channels) muted or soloed at once, as its rows' own buttons would.
  const rowsOf = (channels) => rows.filter((row) => channels.includes(row.channel));
  const isPressed = (channels, kind) => {
    const of = rowsOf(channels);
    return of.length > 0 && of.every((row) => pressed(row[kind]));
  };
  function press(channels, kind) {
    const on = !isPressed(channels, kind);
    for (const row of rowsOf(channels)) {
      row[kind].setAttribute("aria-pressed", String(on));
    }
    onChange(levels());
  }
  return { levels, press, isPressed };
}
