/*
 * Exercises crash dump setup against a real temporary directory: which old files survive a start,
 * how the new file is named, which data directories fail, and what a dying process leaves behind.
 * The fixture points the global Ini at that directory, and SetCrushDumpCfg plays the part of a
 * program start. Crashes happen in forked children, so the test process outlives them and can act
 * as the next start.
 */
#include "config/crash_dump.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/ini.h"

namespace config = orvo::config;
namespace fs = std::filesystem;

namespace {

// Ini is shared by the whole process, so SetUp assigns both settings again and a value changed by
// one test does not reach the next.
class CrashDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-crash-XXXXXX";
    data_ = mkdtemp(tmpl);
    dir_ = data_ + "/crash_reports";
    config::Ini.Global.DataDir = data_;
    config::Ini.Log.CrashReportsCount = 10;
  }
  void TearDown() override { fs::remove_all(data_); }

  // A dump of the given age (a larger number is newer), empty or not.
  void Dump(int age, bool empty) {
    fs::create_directories(dir_);
    // The base has as many digits as a current nanosecond time, so sorting the names as text also
    // sorts them by age.
    std::ofstream f(dir_ + "/crash_dump." + std::to_string(1700000000000000000LL + age));
    if (!empty) f << "fatal error\n";
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }
  static std::string Name(int age) {
    return "crash_dump." + std::to_string(1700000000000000000LL + age);
  }

  std::string data_, dir_;
};

}  // namespace

// The surplus is counted with empty files included. In the third case 11 dumps against a limit of
// 10 leave one surplus, the oldest, which is already gone for being empty, so reports 2 to 11 all
// stay.
TEST_F(CrashDumps, PruningKeepsTheNewestReports) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, bool>> dumps;  // age, empty
    int64_t count;
    std::set<int> kept;
  } cases[] = {
      {"empty ones go", {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}}, 10, {2, 4}},
      {"two oldest beyond ten",
       {{1, false},
        {2, false},
        {3, false},
        {4, false},
        {5, false},
        {6, false},
        {7, false},
        {8, false},
        {9, false},
        {10, false},
        {11, false},
        {12, false}},
       10,
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"an empty oldest counts as the surplus",
       {{1, true},
        {2, false},
        {3, false},
        {4, false},
        {5, false},
        {6, false},
        {7, false},
        {8, false},
        {9, false},
        {10, false},
        {11, false}},
       10,
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"count of one", {{1, false}, {2, false}, {3, false}}, 1, {3}},
  };
  for (const auto& c : cases) {
    // Without this, the file opened by the previous case would be among the dumps of this one.
    fs::remove_all(dir_);
    for (auto [age, empty] : c.dumps) Dump(age, empty);
    config::Ini.Log.CrashReportsCount = c.count;
    ASSERT_FALSE(config::SetCrushDumpCfg()) << c.name;
    std::string fresh = fs::path(config::CrashDumpPath()).filename();
    // Pruning runs before the new file is opened, so that file comes on top of the configured
    // count.
    std::set<std::string> want{fresh};
    for (int age : c.kept) want.insert(Name(age));
    EXPECT_EQ(Names(), want) << c.name;
  }
}

TEST_F(CrashDumps, OnlyDumpFilesAreTouched) {
  // The first start makes the directory.
  ASSERT_FALSE(config::SetCrushDumpCfg());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(Names().size(), 1u);
  // Removed so that the total of four checked below holds only the next start's file and the
  // entries made here.
  fs::remove(config::CrashDumpPath());

  // A directory is skipped even though its name has the dump prefix.
  fs::create_directories(dir_ + "/crash_dump.x");
  std::ofstream(dir_ + "/notes.txt") << "";
  config::Ini.Log.CrashReportsCount = 1;
  Dump(1, false);
  Dump(2, false);
  ASSERT_FALSE(config::SetCrushDumpCfg());
  auto names = Names();
  EXPECT_TRUE(names.contains("crash_dump.x"));
  EXPECT_TRUE(names.contains("notes.txt"));
  EXPECT_FALSE(names.contains(Name(1)));
  EXPECT_TRUE(names.contains(Name(2)));
  EXPECT_EQ(names.size(), 4u);

  // A new file per start, named by the time in nanoseconds, left empty.
  std::string path = config::CrashDumpPath();
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  // Nanoseconds since the epoch have 19 digits from 2001 until 2286.
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("crash_dump.").size() + 19);
  EXPECT_EQ(fs::file_size(path), 0u);
}

// mkdir creates one level only: it fails below a regular file, and also where the parent directory
// does not exist.
TEST_F(CrashDumps, AnUnusableDataDirectoryFails) {
  std::ofstream(data_ + "/file") << "x";
  config::Ini.Global.DataDir = data_ + "/file";
  EXPECT_TRUE(config::SetCrushDumpCfg());
  config::Ini.Global.DataDir = data_ + "/missing/deeper";
  EXPECT_TRUE(config::SetCrushDumpCfg());
}

namespace {
// A real fault, not the sanitizer's report of it.
__attribute__((noinline, no_sanitize("undefined"))) void CrashWithSegfault() {
  // volatile keeps the compiler from dropping the store, which must really fault.
  volatile int* p = nullptr;
  *p = 1;
}
}  // namespace

TEST_F(CrashDumps, FatalErrorsAreReportedIntoTheDump) {
  struct Case {
    std::string name;
    std::function<void()> crash;
    int signal;
    std::vector<std::string> want;
  } cases[] = {
      {"segfault",
       CrashWithSegfault,
       SIGSEGV,
       {"fatal error: signal SIGSEGV: Segmentation fault", "raw stack", "stack:\n",
        "CrashWithSegfault"}},
      {"uncaught exception in a task",
       [] { std::thread([] { throw std::runtime_error("the disk is gone"); }).join(); },
       SIGABRT,
       {"panic: the disk is gone"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Status 3 is a normal exit, so a failed setup shows up in the WIFSIGNALED check instead of
      // passing for a crash.
      if (config::SetCrushDumpCfg()) _exit(3);
      c.crash();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    ASSERT_EQ(Names().size(), 1u);
    // Taken before the next start, which adds a second file to the directory.
    std::string report = *Names().begin();
    // The next start turns raw frames into text.
    ASSERT_FALSE(config::SetCrushDumpCfg());
    std::ifstream in(dir_ + "/" + report);
    std::stringstream ss;
    ss << in.rdbuf();
    for (const auto& w : c.want)
      EXPECT_NE(ss.str().find(w), std::string::npos) << c.name << ss.str();
  }
}
