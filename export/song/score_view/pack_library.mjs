// Writes a C++ header that carries the score library's minified browser script, gzip-compressed
// and in base64, with its name, version and licence, for the exporter to build into its pages.
// The page unpacks the script with the browser's DecompressionStream: a quarter of its size.
// node pack_library.mjs PACKAGE_DIR OUTPUT_HEADER
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { gzipSync, constants } from "node:zlib";

const [packageDir, output] = process.argv.slice(2);
if (!packageDir || !output) {
  console.error("usage: node pack_library.mjs PACKAGE_DIR OUTPUT_HEADER");
  process.exit(2);
}
const manifest = JSON.parse(readFileSync(join(packageDir, "package.json"), "utf8"));
const script = readFileSync(join(packageDir, manifest.main));
const licence = readFileSync(join(packageDir, "LICENSE"), "utf8");

// The licence goes into an HTML comment and a raw string literal: plain text that can end neither.
if (!/^[\x20-\x7e\n]*$/.test(licence) || licence.includes("--") || licence.includes(")score_library\"")) {
  console.error(`${packageDir}/LICENSE: not plain text that an HTML comment can carry`);
  process.exit(1);
}
// The same bytes on every build, so the page is too: no file name or time in the gzip header.
const packed = gzipSync(script, { level: constants.Z_BEST_COMPRESSION }).toString("base64");

const literal = (text) => `R"score_library(${text})score_library"`;
const header = [
  "// Made by pack_library.mjs from the score library's package; do not edit.",
  "#pragma once",
  "#include <cstddef>",
  "#include <string_view>",
  `inline constexpr std::string_view SCORE_LIBRARY_NAME = ${literal(manifest.name)};`,
  `inline constexpr std::string_view SCORE_LIBRARY_VERSION = ${literal(manifest.version)};`,
  `inline constexpr std::string_view SCORE_LIBRARY_LICENCE = ${literal(licence)};`,
  `inline constexpr std::size_t SCORE_LIBRARY_SCRIPT_BYTES = ${script.length};`,
  // An array, measured by its size: a string_view made from a pointer would count its length in
  // a constant expression, which is too long for the compiler's limit.
  `inline constexpr char SCORE_LIBRARY_GZIP_BASE64_TEXT[] = ${literal(packed)};`,
  "inline constexpr std::string_view SCORE_LIBRARY_GZIP_BASE64{",
  "    SCORE_LIBRARY_GZIP_BASE64_TEXT, sizeof SCORE_LIBRARY_GZIP_BASE64_TEXT - 1};",
  "",
].join("\n");
writeFileSync(`${output}.new`, header);
renameSync(`${output}.new`, output);
