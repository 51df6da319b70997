// What the page carries inside itself: bytes in base64 inside elements the browser does not run,
// compressed, unpacked by the browser's own DecompressionStream (the page fetches nothing).

// Base64 (a data: URI's, or bare) to bytes.
export function bytesOf(text) {
  const binary = atob(text.slice(text.indexOf(",") + 1).trim());
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

export function base64Of(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

// The bytes an element carries, compressed in `format` ("gzip" or "deflate").
export function unpack(element, format) {
  const stream = new Blob([bytesOf(element.textContent)]).stream()
    .pipeThrough(new DecompressionStream(format));
  return new Response(stream).arrayBuffer().then((buffer) => new Uint8Array(buffer));
}
