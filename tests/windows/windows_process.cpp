#include "tests/windows/windows_process.h"

#include "platform/windows_headers.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// A handle that the child inherits and that is closed when the parent is done with it.
struct InheritedFile {
  HANDLE handle;
  explicit InheritedFile(HANDLE h) : handle(h) {
    if (handle == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot open a file for the child's streams");
    }
  }
  InheritedFile(const InheritedFile&) = delete;
  InheritedFile& operator=(const InheritedFile&) = delete;
  ~InheritedFile() { CloseHandle(handle); }
};

HANDLE OpenInherited(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

bool SameName(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') {
    return false;
  }
  // Windows compares variable names without regard to case.
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.data(),
                        static_cast<int>(name.size()), name.data(),
                        static_cast<int>(name.size())) == CSTR_EQUAL;
}

// The test's environment block with the changes applied: NAME=value strings, each ended by a
// zero, the whole ended by one more.
std::vector<char> EnvironmentBlock(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  if (char* own = GetEnvironmentStringsA()) {
    for (const char* entry = own; *entry != '\0'; entry += std::strlen(entry) + 1) {
      entries.emplace_back(entry);
    }
    FreeEnvironmentStringsA(own);
  }
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::string& entry) { return SameName(entry, name); });
    entries.push_back(name + "=" + value);
  }
  std::vector<char> block;
  for (const std::string& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back('\0');
  }
  block.push_back('\0');
  return block;
}

}  // namespace

TemporaryFile::TemporaryFile() {
  char folder[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "vlm", 0, path) == 0) {
    throw std::runtime_error("cannot make a temporary file");
  }
  path_ = path;
}

TemporaryFile::~TemporaryFile() {
  DeleteFileA(path_.c_str());
}

std::string TemporaryFile::Read() const {
  std::ifstream file(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

namespace {

BOOL WINAPI KeepRunning(DWORD) {
  return TRUE;
}

// A console event reaches only processes on the sender's console; a test run without one makes
// one of its own, keeping its standard streams where they were.
void HaveAConsole() {
  if (GetConsoleWindow() != nullptr) {
    return;
  }
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (AllocConsole()) {
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
  }
}

// Runs the program; with `stopAfterMs`, sends the console Ctrl+C after that long.
StoppedRun Run(const std::string& path, const EnvironmentChanges& environment,
               std::optional<unsigned long> stopAfterMs, unsigned long timeoutMs) {
  const TemporaryFile out;
  const TemporaryFile err;
  std::vector<char> environmentBlock = EnvironmentBlock(environment);
  ProgramRun run{false, 0, {}, {}};
  bool eventSent = false;
  {
    InheritedFile inHandle(OpenInherited("NUL", GENERIC_READ, OPEN_EXISTING));
    InheritedFile outHandle(OpenInherited(out.Path(), GENERIC_WRITE, CREATE_ALWAYS));
    InheritedFile errHandle(OpenInherited(err.Path(), GENERIC_WRITE, CREATE_ALWAYS));

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inHandle.handle;
    startup.hStdOutput = outHandle.handle;
    startup.hStdError = errHandle.handle;
    std::string commandLine = "\"" + path + "\"";
    std::vector<char> writableCommandLine(commandLine.begin(), commandLine.end());
    writableCommandLine.push_back('\0');

    PROCESS_INFORMATION process{};
    if (stopAfterMs) {
      HaveAConsole();
    }
    if (!CreateProcessA(path.c_str(), writableCommandLine.data(), nullptr, nullptr, TRUE, 0,
                        environmentBlock.data(), nullptr, &startup, &process)) {
      throw std::runtime_error("cannot start " + path);
    }
    CloseHandle(process.hThread);
    if (stopAfterMs && WaitForSingleObject(process.hProcess, *stopAfterMs) == WAIT_TIMEOUT) {
      // Wine sends console events to the whole console only (group 0), this test included,
      // which lets them pass.
      SetConsoleCtrlHandler(&KeepRunning, TRUE);
      eventSent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
      if (!eventSent) {
        TerminateProcess(process.hProcess, 1);
      }
    }
    run.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!run.finished) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    run.exitCode = exitCode;
    CloseHandle(process.hProcess);
  }
  // Read once the child and our handles are closed, so everything written is in the files.
  run.out = out.Read();
  run.err = err.Read();
  return {run, eventSent};
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const EnvironmentChanges& environment,
                      unsigned long timeoutMs) {
  return Run(path, environment, std::nullopt, timeoutMs).run;
}

StoppedRun RunProgramStoppedByCtrlC(const std::string& path, const EnvironmentChanges& environment,
                                    unsigned long stopAfterMs, unsigned long timeoutMs) {
  return Run(path, environment, stopAfterMs, timeoutMs);
}
