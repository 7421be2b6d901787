#include "config/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/ini.h"
#include "config/sys.h"
#include "internal/common/trace/trace.h"
#include "tests/testsupport/python.h"

namespace config = orvo::config;
namespace trace = orvo::common::trace;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every name in the folder: no temporary file may stay behind.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Puts each kind of path that is not a regular file under name.
  void MakeUnusable(const std::string& kind, const std::string& name) {
    if (kind == "link-to-dev-zero") fs::create_symlink("/dev/zero", Path(name));
    if (kind == "FIFO") {
      ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
    }
    if (kind == "directory") fs::create_directory(Path(name));
  }

  orvo::testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

const char* const kUnusable[] = {"link-to-dev-zero", "FIFO", "directory"};

}  // namespace

TEST_F(Files, OnlyBoundedRegularFilesAreRead) {
  std::ofstream(Path("ok")) << "12345";
  auto ok = config::ReadRegularFile(Path("ok"), 5);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "12345");
  auto big = config::ReadRegularFile(Path("ok"), 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(trace::UnTrace(big.error()).Text(), Path("ok") + " is larger than 4 bytes");

  for (std::string kind : kUnusable) {
    MakeUnusable(kind, kind);
    // A FIFO without a writer would block an open without O_NONBLOCK.
    auto got = config::ReadRegularFile(Path(kind), 1 << 20);
    ASSERT_FALSE(got) << kind;
    EXPECT_EQ(trace::UnTrace(got.error()).Text(), Path(kind) + " is not a regular file") << kind;
  }
  EXPECT_FALSE(config::ReadRegularFile(Path("missing"), 10));
}

TEST_F(Files, AtomicWritesReplaceOrCreateWhole) {
  ASSERT_FALSE(config::WriteFileAtomic(Path("f"), "one", 0600));
  ASSERT_FALSE(config::WriteFileAtomic(Path("f"), "two", 0644));
  EXPECT_EQ(Read("f"), "two");
  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Creation keeps a file that is there, whatever it holds.
  auto created = config::CreateFileAtomic(Path("f"), "three", 0600);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(Read("f"), "two");
  created = config::CreateFileAtomic(Path("g"), "", 0600);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(Names(), (std::vector<std::string>{"f", "g"}));

  // A failure keeps the old content: here the temporary name is taken.
  fs::create_directory(Path("f.tmp." + std::to_string(getpid())));
  EXPECT_TRUE(config::WriteFileAtomic(Path("f"), "four", 0600));
  EXPECT_EQ(Read("f"), "two");
}

// The INI file and cfg.gob go through the same checks: a wrong file fails
// the start with its path named instead of hanging or exhausting memory.
TEST_F(Files, UnusableIniAndSystemFilesFailClearly) {
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ASSERT_FALSE(fs::exists("/etc/orvo.conf")) << "/etc/orvo.conf would be read instead";
  setenv("HOME", dir_.c_str(), 1);
  for (std::string kind : kUnusable) {
    MakeUnusable(kind, "orvo.conf");
    auto ini = config::GetIni();
    ASSERT_FALSE(ini) << kind;
    EXPECT_EQ(trace::UnTrace(ini.error()).Text(), Path("orvo.conf") + " is not a regular file");
    fs::remove(Path("orvo.conf"));

    config::Ini.Global.DataDir = dir_;
    MakeUnusable(kind, "cfg.gob");
    auto err = config::loadSys();
    ASSERT_TRUE(err) << kind;
    EXPECT_EQ(trace::UnTrace(err).Text(), Path("cfg.gob") + " is not a regular file") << kind;
    fs::remove(Path("cfg.gob"));
  }
  // And a missing INI file is made whole, readable by its owner only.
  auto ini = config::GetIni();
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(Read("orvo.conf"), config::DefaultIniText());
  setenv("HOME", saved.c_str(), 1);
}
