// Builds the page's script and its synthesizer into a C++ header for the exporter: the page's
// modules bundled by esbuild into one script (run inline by the page), and the three modules of
// the audio worklet (FluidSynth in WebAssembly, the library's worklet side, and the page's own
// player that runs beside them), each gzip-compressed and in base64, with their licences.
// node bundle.mjs SOURCE_DIR PACKAGE_DIR OUTPUT_HEADER
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { gzipSync, constants } from "node:zlib";

const [sourceDir, packageDir, output] = process.argv.slice(2);
if (!sourceDir || !packageDir || !output) {
  console.error("usage: node bundle.mjs SOURCE_DIR PACKAGE_DIR OUTPUT_HEADER");
  process.exit(2);
}
const modules = join(packageDir, "node_modules");
const esbuild = await import(join(modules, "esbuild", "lib", "main.js"));
const synthesizer = join(modules, "js-synthesizer");
const manifest = JSON.parse(readFileSync(join(synthesizer, "package.json"), "utf8"));

async function bundle(entry) {
  const built = await esbuild.build({
    entryPoints: [join(sourceDir, entry)],
    bundle: true,
    format: "iife",
    minify: true,
    target: "es2022",
    nodePaths: [modules],
    write: false,
    logLevel: "warning",
  });
  return built.outputFiles[0].text;
}

const page = await bundle("web_page.js");
const player = await bundle("page/engine_worklet.js");
const fluidsynth = readFileSync(join(synthesizer, "externals", "libfluidsynth-2.3.0.js"));
const worklet = (await bundle("page/worklet_quiet.js")) +
  readFileSync(join(synthesizer, "dist", "js-synthesizer.worklet.min.js"), "utf8");
const licences = {
  JS_SYNTHESIZER: readFileSync(join(synthesizer, "LICENSE"), "utf8"),
  FLUIDSYNTH: readFileSync(join(synthesizer, "externals", "LICENSE.fluidsynth.txt"), "utf8"),
};

// Every text goes into a raw string literal, and the script and licences into elements of the
// page: none may end either early.
const END = ")page_script\"";
for (const [name, text] of Object.entries({ page, ...licences })) {
  if (text.includes(END) || /<\/script/i.test(text)) {
    console.error(`${name}: holds the end of a raw string or of a script element`);
    process.exit(1);
  }
}
// The same bytes on every build, so the page is too: no file name or time in the gzip header.
const packed = (bytes) => gzipSync(bytes, { level: constants.Z_BEST_COMPRESSION }).toString("base64");
const literal = (text) => `R"page_script(${text})page_script"`;
// Arrays, measured by their size: a string_view made from a pointer would count its length in a
// constant expression, which is too long for the compiler's limit.
const array = (name, text) => [
  `inline constexpr char ${name}_TEXT[] = ${literal(text)};`,
  `inline constexpr std::string_view ${name}{${name}_TEXT, sizeof ${name}_TEXT - 1};`,
];
const header = [
  "// Made by bundle.mjs from the page's modules and its synthesizer's package; do not edit.",
  "#pragma once",
  "#include <string_view>",
  ...array("WEB_PAGE_SCRIPT", page),
  `inline constexpr std::string_view SYNTHESIZER_NAME = ${literal(manifest.name)};`,
  `inline constexpr std::string_view SYNTHESIZER_VERSION = ${literal(manifest.version)};`,
  ...array("SYNTHESIZER_LICENCE", licences.JS_SYNTHESIZER),
  ...array("FLUIDSYNTH_LICENCE", licences.FLUIDSYNTH),
  ...array("ENGINE_FLUIDSYNTH_GZIP_BASE64", packed(fluidsynth)),
  ...array("ENGINE_WORKLET_GZIP_BASE64", packed(worklet)),
  ...array("ENGINE_PLAYER_GZIP_BASE64", packed(player)),
  "",
].join("\n");
writeFileSync(`${output}.new`, header);
renameSync(`${output}.new`, output);
