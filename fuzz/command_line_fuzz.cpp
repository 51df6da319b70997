// Any command line through the exporter's argument parser. The input is split into arguments at
// its zero bytes. Besides running clean, the parse must keep what holds for every command line:
// files are arguments, in their order; a parse without an error has something to do; and after
// "--" every argument is a file ("-" among them still standard output, once at most).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export/cli/command_line.h"
#include "fuzz/fuzz_check.h"

namespace {

std::vector<std::string> ArgumentsFrom(const uint8_t* bytes, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(bytes[i]));
    }
  }
  return arguments;
}

// Whether `part` is `whole` with some elements left out.
bool IsInOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t next = 0;
  for (const std::string& element : whole) {
    if (next < part.size() && part[next] == element) {
      ++next;
    }
  }
  return next == part.size();
}

void CheckParse(const std::vector<std::string>& arguments) {
  const Result<Options> parsed = ParseArguments(arguments);
  if (!parsed.ok()) {
    Require(!parsed.error().empty(), "an error without words");
    return;
  }
  const Options& options = parsed.value();
  Require(IsInOrderWithin(options.files, arguments), "a file that is not an argument, or moved");
  Require(options.help || options.version || !options.files.empty(),
          "a parse without an error that has nothing to do");
  for (const std::string& file : options.files) {
    if (const std::optional<ExportFormat> format = FormatOf(file)) {
      IsAudio(*format);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::vector<std::string> arguments = ArgumentsFrom(bytes, size);
  CheckParse(arguments);

  std::vector<std::string> afterDashes = {"--"};
  afterDashes.insert(afterDashes.end(), arguments.begin(), arguments.end());
  CheckParse(afterDashes);
  const Result<Options> onlyFiles = ParseArguments(afterDashes);
  // "-" stays standard output after "--", as with the usual tools, and can be given only once.
  const bool standardOutputTwice = std::count(arguments.begin(), arguments.end(), "-") > 1;
  Require(!onlyFiles.ok() == standardOutputTwice,
          "after \"--\" an error other than standard output given twice");
  Require(!onlyFiles.ok() || onlyFiles.value().files == arguments,
          "after \"--\" not every argument a file");
  return 0;
}
