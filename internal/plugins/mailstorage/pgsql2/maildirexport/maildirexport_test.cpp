/*
 * Exports mailboxes of a test database into a temporary directory and checks the files, the
 * recorded state and the texts shown to users. The fixture publishes a fresh settings plugin,
 * since the export state is recorded there, and ExportNow runs Start, Wait and Reply in that
 * order. The main test has the result read back by a Python script and by mbsync, so both must be
 * installed, and one test mounts a tmpfs and needs root. Further tests cover folder names,
 * symbolic links, refusals, parallel exports and duration texts.
 */
#include "internal/plugins/mailstorage/pgsql2/maildirexport/maildirexport.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::mailstorage::pgsql2::maildirexport {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using sql::testing::StoreTest;
using namespace std::chrono_literals;

// Start and Reply must be given the same key root, as an export's state is looked up by key root
// and address.
constexpr const char* kKeyRoot = "plugins|2|pgStorage";

std::string Sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Returns the standard output only. The exit status is dropped, so a caller that needs it has the
// command print it, and a failed popen looks like empty output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

class Export : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    o = settingsdb::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    settingsdb::Settings.store(o.plugin);
    // The process id keeps parallel test runs apart and the counter keeps the tests of one run
    // apart. What an earlier process with the same id left behind is removed next.
    dir = fs::temp_directory_path() / fmt::format("orvo-export-{}-{}", getpid(), counter++);
    fs::remove_all(dir);
    exporter = std::make_unique<Exporter>(root);
  }
  void TearDown() override {
    // The exporter goes first, while the settings plugin its exports record into is still
    // published.
    exporter.reset();
    settingsdb::Settings.store(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    StoreTest::TearDown();
  }
  // Stores one message with a fixed date and returns its bytes, so that the caller can hash what
  // the export has to reproduce.
  std::string Add(const std::string& prefix, const std::string& user, const std::string& bytes,
                  std::vector<std::string> flags, const std::string& folder) {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, folder, rw,
                           std::chrono::system_clock::time_point(1700000000s));
    EXPECT_TRUE(r) << r.error().Text();
    return bytes;
  }
  // Starts the export and waits for its end; gives the reply read once.
  types::ExportInfo ExportNow(const std::string& user, const std::string& prefix,
                              const std::string& target, FolderList shared = {}) {
    auto box = SqlSource(*pools, kDomain, user, prefix, std::move(shared));
    // Both functions run in the exporter's tasks, so they hold their own copies of box and the
    // strings. Start returns no error for a refusal; that shows up in the Error of the reply.
    auto err = exporter->Start(
        kKeyRoot, user, target, [box](const Context& c) { return getEstimatedSize(c, box); },
        [this, user, prefix, target, box](const Context& c) {
          return exportMailbox(c, *pools, *exporter, kKeyRoot, kDomain, user, prefix, target, box);
        });
    EXPECT_FALSE(err) << err.Text();
    exporter->Wait();
    // Must follow Wait: a reply read earlier could still describe a running export. Reading it
    // also removes the finished record, so a test gets the outcome from this return value.
    auto r = exporter->Reply(kKeyRoot, user);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(types::ExportInfo{});
  }

  settingsdb::pgsql::testing::Opened o;
  fs::path dir;
  std::unique_ptr<Exporter> exporter;
  static inline int counter = 0;
};

TEST_F(Export, ReadBackByPythonAndMbsync) {
  const std::string user = "main.exp@example.org";
  auto p = Mailbox(user);
  for (const char* f : {"Sent", "Work/2024", "../x", "/etc", "a/../../b"})
    ASSERT_FALSE(sql::AddFolder(ctx, *pools, kDomain, p, f, false));
  auto msg = [](int i) {
    return fmt::format("From: a@x.org\r\nTo: b@x.org\r\nSubject: m{}\r\n\r\nbody {}\r\n", i, i);
  };
  // Each entry is "<dir> <letters> <sha>", the line format expected from the script, so message 1
  // becomes ". RS <sha>". A multiset compares without regard to the order in which directories are
  // read.
  std::multiset<std::string> want;
  auto add = [&](int i, std::vector<std::string> flags, const std::string& folder,
                 const std::string& dirName, const std::string& letters) {
    std::string bytes = Add(p, user, msg(i), std::move(flags), folder);
    want.insert(dirName + " " + letters + " " + Sha(bytes));
  };
  add(1, {"\\Seen", "\\Answered"}, "INBOX", ".", "RS");
  add(2, {"\\Deleted", "\\Draft", "\\Flagged"}, "INBOX", ".", "DFT");
  add(3, {"$label1"}, "INBOX", ".", "");
  add(4, {"$Forwarded", "\\seen"}, "Sent", ".Sent", "PS");
  add(5, {}, "Work/2024", ".Work/2024", "");
  add(6, {"\\Seen"}, "../x", ".../x", "S");
  add(7, {}, "/etc", ".%20/etc", "");
  add(8, {}, "a/../../b", ".a/%2E%2E/%2E%2E/b", "");
  // Marked deleted: not written.
  Add(p, user, msg(9), {}, "INBOX");
  // Picks the newest message by its highest id, so message 9 has to be the last one added before
  // this.
  Exec(p, "update " + std::string("\"") + p +
              "_message\" set deleted = true where id = (select max(id) from \"" + p +
              "_message\")");

  auto r = ExportNow(user, p, dir.string(), [](const Context&) {
    return orvo::Result<std::vector<std::string>>(std::vector<std::string>{"Common.Team"});
  });
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Percent, 100);
  EXPECT_FALSE(r.Active);
  EXPECT_NE(r.Duration, "");
  EXPECT_EQ(r.TargetFolder, dir.string());
  // Reported once.
  auto again = exporter->Reply(kKeyRoot, user);
  ASSERT_TRUE(again);
  // With the record gone, the reply falls back to the default target and zero percent.
  EXPECT_EQ(again->TargetFolder, "/var/export/" + user);
  EXPECT_EQ(again->Percent, 0);

  // Everything stayed below the export root; the shared folder is an empty
  // Maildir.
  const fs::path md = dir / ".maildir";
  // Relative to .maildir, a sibling of it begins with "..", so this also fails for anything
  // written directly in dir. Files and directories alike must have mode 0700.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), md);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path();
    EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all)
        << e.path();
  }
  // These are the places two of the folder names would reach if joined unchanged: .maildir/../x is
  // dir/x, and .maildir/a/../../b is dir/b.
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(fs::is_directory(md / ".Common.Team" / "tmp"));
  EXPECT_TRUE(fs::is_empty(md / ".Common.Team" / "cur"));

  std::string out = Shell(fmt::format(
      "/usr/bin/python3 {}/read_maildir.py {}",
      ORVO_SOURCE_DIR "/internal/plugins/mailstorage/pgsql2/maildirexport", md.string()));
  std::multiset<std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "<dir> <flags> <sha>" with empty flags as two blanks.
    got.insert(line);
  }
  EXPECT_EQ(got, want) << out;

  // mbsync pulls the INBOX Maildir into one of its own: each of its three
  // messages arrives with its flags and its bytes, but for the X-TUID field
  // mbsync adds to every message it copies.
  const fs::path copy = dir / "copy";
  // The copy, the sync state and the configuration are put into dir itself, so the walk over dir
  // above has to come before them.
  fs::create_directories(dir / "state");
  {
    // The inner block closes the stream, so the configuration is fully written before mbsync reads
    // it.
    std::ofstream rc(dir / "mbsyncrc");
    rc << "MaildirStore export\nInbox \"" << md.string() << "\"\nSubFolders Maildir++\n\n"
       << "MaildirStore copy\nInbox \"" << copy.string() << "\"\n\n"
       << "Channel pull\nFar :export:\nNear :copy:\nPatterns INBOX\nSync Pull\nCreate Near\n"
       << "SyncState \"" << (dir / "state").string() << "/\"\n";
  }
  // Shell drops the exit status, so the command prints it as its last line; error output is merged
  // in for the failure message.
  std::string log = Shell(
      fmt::format("/usr/bin/mbsync -q -c '{}' pull 2>&1; echo rc=$?", (dir / "mbsyncrc").string()));
  EXPECT_TRUE(log.ends_with("rc=0\n")) << log;
  std::multiset<std::string> wantInbox, gotInbox;
  for (const auto& w : want)
    if (w.starts_with(". ")) wantInbox.insert(w.substr(2));
  // A copied message may lie in cur or in new, so both are read, and a missing one is passed over.
  for (const char* sub : {"cur", "new"}) {
    if (!fs::is_directory(copy / sub)) continue;
    for (const auto& e : fs::directory_iterator(copy / sub)) {
      std::string name = e.path().filename().string();
      auto info = name.rfind(":2,");
      std::ifstream f(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // Removes the whole header line, from its name through the newline, so the hash is that of
      // the exported bytes again.
      if (auto at = bytes.find("X-TUID: "); at != std::string::npos)
        bytes.erase(at, bytes.find('\n', at) + 1 - at);
      // The letters follow ":2," in the file name. A name without that part gives "?", which
      // matches no wanted entry.
      gotInbox.insert((info == std::string::npos ? "?" : name.substr(info + 3)) + " " + Sha(bytes));
    }
  }
  EXPECT_EQ(gotInbox, wantInbox) << log;
}

// The leading dot is added before the first element is checked: "." becomes ".." and is escaped,
// while ".." becomes "...", an ordinary name. Later elements get no dot, so there "." and ".." are
// escaped as they stand.
TEST_F(Export, FolderPaths) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"Sent", {".Sent"}},
      {"Work/2024", {".Work", "2024"}},
      {"Work.2024", {".Work.2024"}},
      {"..", {"..."}},
      {".", {"%2E%2E"}},
      {"", {".%20"}},
      {"../x", {"...", "x"}},
      {"/etc", {".%20", "etc"}},
      {"a//b", {".a", "%20", "b"}},
      {"a/./../b", {".a", "%2E", "%2E%2E", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderPath(c.name), c.want) << c.name;
}

TEST_F(Export, SymlinksAreNotFollowed) {
  const std::string user = "main.link@example.org";
  auto p = Mailbox(user);
  ASSERT_FALSE(sql::AddFolder(ctx, *pools, kDomain, p, "Sent", false));
  Add(p, user, "Subject: s\r\n\r\nx\r\n", {}, "Sent");
  const fs::path outside = dir.string() + "-outside";
  fs::create_directories(outside);
  fs::create_directories(dir / ".maildir");
  // The link sits exactly where the export would make the directory of Sent, so following it would
  // put the message into outside.
  fs::create_directory_symlink(outside, dir / ".maildir" / ".Sent");
  auto r = ExportNow(user, p, dir.string());
  EXPECT_NE(r.Error, "");
  EXPECT_FALSE(r.Active);
  EXPECT_TRUE(fs::is_empty(outside));
  // This directory lies beside dir, not in it, so TearDown would leave it behind.
  fs::remove_all(outside);
}

TEST_F(Export, RefusalsAreRecorded) {
  const std::string user = "main.full@example.org";
  auto p = Mailbox(user);
  // 16 bytes of header, 1048576 of body and 2 of line end make 1048594 bytes, just more than the
  // whole 1 MiB file system mounted below.
  std::string big = "Subject: big\r\n\r\n" + std::string(1 << 20, 'a') + "\r\n";
  Add(p, user, big, {}, "INBOX");

  // A target on a 1 MiB file system.
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0)
      << "mounting a tmpfs needs root: " << std::strerror(errno);
  // The file system is unmounted right after the export, so that the next cases and TearDown work
  // on the plain directory.
  auto r = ExportNow(user, p, (dir / "t").string());
  ::umount(dir.c_str());
  // The text is Russian for "Not enough space in the target folder".
  EXPECT_EQ(r.Error, "Недостаточно места в целевой папке");
  EXPECT_FALSE(r.Active);

  // A target that cannot be made.
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, leaving a regular file where the next
  // target needs a parent directory.
  std::ofstream(dir / "file") << "x";
  r = ExportNow(user, p, (dir / "file" / "t").string());
  // Only the start, "Could not create the folder: ", is compared, as the cause after it can vary.
  EXPECT_TRUE(r.Error.starts_with("Не получилось создать папку: ")) << r.Error;

  // An unknown mailbox: the estimate fails.
  r = ExportNow("nobody@example.org", tools::GetPrefix("nobody@example.org"), dir.string());
  EXPECT_EQ(r.Error, "invalid mailbox");

  // Here the reply itself fails, unlike the refusals above, which arrive as text inside a
  // successful reply.
  auto bad = exporter->Reply(kKeyRoot, "no-at-sign");
  EXPECT_FALSE(bad);
}

// Six exports change the one record of their domain at the same time. If one write undid another,
// that address would lose its entry and its reply would not show 100 percent.
TEST_F(Export, ExportsOfOneDomainKeepEachOther) {
  std::vector<std::string> users, prefixes;
  for (int i = 0; i < 6; ++i) {
    users.push_back(fmt::format("main.c{}@example.org", i));
    prefixes.push_back(Mailbox(users.back()));
    Add(prefixes.back(), users.back(), "Subject: s\r\n\r\nx\r\n", {}, "INBOX");
  }
  std::vector<std::jthread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      auto box = SqlSource(*pools, kDomain, users[i], prefixes[i], {});
      const std::string target = (dir / users[i]).string();
      std::ignore = exporter->Start(
          kKeyRoot, users[i], target, [box](const Context& c) { return getEstimatedSize(c, box); },
          [&, i, box, target](const Context& c) {
            return exportMailbox(c, *pools, *exporter, kKeyRoot, kDomain, users[i], prefixes[i],
                                 target, box);
          });
    });
  // Destroying the jthreads joins them, so every Start has returned before Wait looks for running
  // exports.
  ts.clear();
  exporter->Wait();
  for (int i = 0; i < 6; ++i) {
    auto r = exporter->Reply(kKeyRoot, users[i]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Percent, 100) << users[i];
    EXPECT_EQ(r->Error, "") << users[i];
  }
}

TEST(ExportText, Durations) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationText(nanoseconds(999)), "999ns");
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(DurationText(nanoseconds(2000000)), "2ms");
  // 3723.5 seconds are 3600 + 120 + 3.5. Once minutes appear the seconds stay even when zero, as
  // in "1m0s", and fractions lose only their trailing zeros.
  EXPECT_EQ(DurationText(nanoseconds(3723500000000)), "1h2m3.5s");
  EXPECT_EQ(DurationText(nanoseconds(60000000000)), "1m0s");
  EXPECT_EQ(DurationText(nanoseconds(1000000001)), "1.000000001s");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::maildirexport
