// Runs a Python script of Debian's python3 (whose modules scripts/setup
// installs) from a test, so that our output is judged by an outside parser.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvo::testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The standard output of the script run with input on its standard input;
// a failing run fails the test.
inline std::string RunPython(std::string_view script, std::string_view input = {}) {
  TempDir dir;
  WriteFile(dir.path() / "script.py", script);
  WriteFile(dir.path() / "input", input);
  std::string cmd = std::string(kPython) + " " + (dir.path() / "script.py").string() + " < " +
                    (dir.path() / "input").string();
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed:\n" << out;
  return out;
}

}  // namespace orvo::testsupport

namespace orvo::testsupport {

// A Python script running beside the test (a small server); it is stopped
// when the object goes. ReadLine reads what the script prints, for example
// the port it listens on.
class PythonProcess {
 public:
  explicit PythonProcess(std::string_view script) {
    WriteFile(dir_.path() / "script.py", script);
    int fds[2];
    if (pipe(fds) != 0) return;
    // Made before the fork: the child of a threaded process must not allocate.
    const std::string path = (dir_.path() / "script.py").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(kPython, kPython, "-u", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~PythonProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  // The next line the script printed, without its line end; empty when the
  // script ended.
  std::string ReadLine() {
    std::string line;
    if (!out_) return line;
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace orvo::testsupport
