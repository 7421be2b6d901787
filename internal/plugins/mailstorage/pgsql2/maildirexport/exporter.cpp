/*
 * Copies a mailbox out of the SQL store into a maildir tree and tracks the export in a settings
 * record that the addresses of one domain share. Exporter::Start checks the target folder and the
 * free space, records the export as running and hands the work to a background task, whose outcome
 * is written to the same record. Changes to that record go through update, so progress, completion
 * and polling see one state. exportMailbox walks the folders of a MailboxSource, writes one file
 * per message and reports through SetProgress. Reply reads the state and removes a finished or
 * failed entry once it has been told.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/maildirexport/maildirexport.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::mailstorage::pgsql2::maildirexport {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jsoncodec = common::jsoncodec;
using std::chrono::system_clock;

namespace {

using Infos = std::map<std::string, ExportInfo>;

orvo::Result<std::string> StateName(const std::string& keyRoot, const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos) return Fail(trace::Errorf("no domain in the address {}", email));
  return fmt::format("{}|{}|ExportInfos", keyRoot, email.substr(at + 1));
}

// A missing row, a row without data, empty text and a JSON null all mean that no export is
// recorded. Text that does not parse is an error, and update then writes nothing over it.
orvo::Error ReadInfos(const std::optional<types::State>& st, Infos& out) {
  out.clear();
  if (!st || !st->Data || st->Data->empty() || *st->Data == "null") return {};
  return trace::Trace(jsoncodec::Unmarshal(*st->Data, out));
}

// The zeroed buffer keeps its last byte out of the call, so the name stays terminated even when it
// is cut. A failure gives an empty name and does not stop the export.
std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// A directory fd that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The descriptor held so far is closed here. exportMailbox relies on it when it steps down a
  // path with a single Fd.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  // -1 means that nothing is owned; 0 is a valid descriptor, hence the tests for >= 0.
  int fd_;
};

// Reads errno, so it must be called right after the failing call, before any other call can change
// it.
orvo::Error OsError(const std::string& what) {
  return trace::Errorf("{}: {}", what, std::strerror(errno));
}

// The directory name below dir, made with mode 0700 when missing and opened
// without following a symbolic link.
orvo::Result<Fd> SubDir(const Fd& dir, const std::string& name) {
  // An existing entry is accepted whatever its kind; the open below fails when it is not a real
  // directory.
  if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(OsError("mkdir " + name));
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open " + name));
  return Fd(fd);
}

// The target directory with its missing parents, each made with mode 0700.
orvo::Error MakeTarget(const std::string& target) {
  if (target.empty()) return trace::Errorf("empty path");
  std::string path;
  std::size_t i = 0;
  // Tries each prefix in turn: "/a/b" gives "" (skipped), "/a" and "/a/b". The bound includes
  // size() so that a path of one element or with a trailing slash still ends normally.
  while (i <= target.size()) {
    std::size_t slash = target.find('/', i);
    if (slash == std::string::npos) slash = target.size();
    path = target.substr(0, slash);
    i = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return OsError("mkdir " + path);
  }
  // EEXIST above also covers a plain file, so the kind is checked here. stat follows links, so the
  // target itself may be a link to a directory.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return OsError("stat " + target);
  if (!S_ISDIR(st.st_mode)) return trace::Errorf("{}: not a directory", target);
  return {};
}

// Creates a new file and writes all of data to it. O_EXCL makes a name that is already taken an
// error instead of overwriting it, and a file whose write or close fails is removed, so no partial
// message stays behind.
orvo::Error WriteFile(const Fd& dir, const std::string& name, const std::string& data) {
  int fd =
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return OsError("create " + name);
  Fd file(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done until the whole message
    // is out.
    ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before the unlink, which could replace errno.
      auto err = OsError("write " + name);
      ::unlinkat(dir.get(), name.c_str(), 0);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until now. The descriptor is released first,
  // so the destructor does not close it a second time.
  if (::close(file.release()) != 0) {
    auto err = OsError("close " + name);
    ::unlinkat(dir.get(), name.c_str(), 0);
    return err;
  }
  return {};
}

// Replaces the elements that cannot name a new directory: an empty one becomes "%20", "." becomes
// "%2E" and ".." becomes "%2E%2E", so a folder name cannot lead out of the tree.
std::string SafeElement(const std::string& e) {
  if (e.empty()) return "%20";
  if (e == "." || e == "..") {
    std::string out;
    for (std::size_t i = 0; i < e.size(); ++i) out += "%2E";
    return out;
  }
  return e;
}

}  // namespace

// Maps a folder name to directories below the maildir root. Only the first element gets the
// leading dot: "Work/2024" gives ".Work" and "2024", and "a//b" gives ".a", "%20" and "b".
std::vector<std::string> FolderPath(const std::string& name) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t slash = name.find('/', i);
    std::string e = name.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    out.push_back(out.empty() ? SafeElement("." + e) : SafeElement(e));
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  // A first element of ".": the folder would be INBOX's own directory.
  if (out.front() == "%2E") out.front() = ".%20";
  return out;
}

// Writes a duration with its largest fitting units and no trailing zeros: 1500000 ns is "1.5ms",
// 3661.5 s is "1h1m1.5s" and exactly one hour is "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before the negation and again after it keeps the smallest int64 value from
  // overflowing.
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, std::uint64_t unit) {
    std::string whole = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest == 0) return whole;
    // The remainder is padded to the number of zeros in unit, or its leading zeros would be lost:
    // 1050 ns leaves 50, padded to "050", trimmed to "05", giving "1.05µs".
    std::string digits = fmt::format("{:0{}}", rest, static_cast<int>(std::log10(unit)));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return whole + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out;
  std::uint64_t secsPart = u % 60000000000ULL;
  std::uint64_t mins = u / 60000000000ULL;
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  out += frac(secsPart, 1000000000) + "s";
  return sign + out;
}

struct Exporter::Tasks {
  common::TaskGroup group;
};

// Background tasks capture this, so the exporter must not go away before they have ended.
Exporter::~Exporter() { Wait(); }

void Exporter::Wait() {
  if (tasks_) tasks_->group.Wait();
}

// Runs change on the entry of one address inside the domain's record. change gets an empty
// optional when there is no entry, may fill, alter or reset it, and returns false to leave the
// record unwritten; a reset entry is erased and other addresses keep theirs. It can run once per
// attempt, up to three times.
orvo::Error Exporter::update(const std::string& keyRoot, const std::string& email,
                             const std::function<bool(std::optional<ExportInfo>&)>& change) {
  auto name = StateName(keyRoot, email);
  if (!name) return trace::Trace(name.error());
  auto s = settingsdb::Settings.load();
  if (!s) return trace::Errorf("settings is nil");
  // The record to write is made from the row read under its lock: the store
  // serialises the value after the decision, so the read, the change and
  // the write are one step.
  // Two first writes of a domain's record can meet: both find no row and
  // one insert fails. The next attempt finds the row and locks it.
  orvo::Error failed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<boost::json::value> data;
    orvo::Error inner;
    auto st = s->GetOrSetState(ctx_, *name, data, [&](const std::optional<types::State>& row) {
      Infos infos;
      if ((inner = ReadInfos(row, infos))) return false;
      std::optional<ExportInfo> entry;
      if (auto it = infos.find(email); it != infos.end()) entry = it->second;
      if (!change(entry)) return false;
      if (entry)
        infos[email] = *entry;
      else
        infos.erase(email);
      data = jsoncodec::ToValue(infos);
      return true;
    });
    // The callback can only answer false to the store, so a record that could not be read is
    // carried out in inner. It is not retried, as reading the same text again would not help.
    if (inner) return trace::Trace(inner);
    if (st) return {};
    failed = st.error();
  }
  return trace::Trace(failed);
}

// Gives a default ExportInfo when nothing is recorded. A running export whose LastUpdate is older
// than kExportLost counts as dead, for example after its process ended: the entry is dropped and a
// new export can start.
orvo::Result<ExportInfo> Exporter::GetInfo(const std::string& keyRoot, const std::string& email) {
  ExportInfo out;
  auto err = update(keyRoot, email, [&](std::optional<ExportInfo>& e) {
    if (!e) return false;
    if (e->Status == Running && e->LastUpdate < system_clock::now() - kExportLost) {
      e.reset();
      return true;
    }
    out = *e;
    return false;
  });
  if (err) return trace::Failure(err);
  return out;
}

// Does nothing, without an error, when the entry is gone or no longer running. The new LastUpdate
// is what keeps GetInfo from taking a long export for lost. The percentage is cut, not rounded: 2
// of 3 messages show 66.
orvo::Error Exporter::SetProgress(const std::string& keyRoot, const std::string& email,
                                  double percent) {
  return trace::Trace(update(keyRoot, email, [&](std::optional<ExportInfo>& e) {
    if (!e || e->Status != Running) return false;
    e->PercentComplete = static_cast<std::int64_t>(std::trunc(percent));
    e->LastUpdate = system_clock::now();
    return true;
  }));
}

orvo::Error Exporter::Finish(const std::string& keyRoot, const std::string& email) {
  return trace::Trace(update(keyRoot, email, [](std::optional<ExportInfo>& e) {
    if (!e) return false;
    e.reset();
    return true;
  }));
}

// Problems with the folder, the size or the space are not returned: they are stored as a failed
// export, which Reply then shows. The returned error covers only reading the current state.
orvo::Error Exporter::Start(const std::string& keyRoot, const std::string& email,
                            const std::string& targetFolder, SizeFunc size, WorkFunc work) {
  auto cur = GetInfo(keyRoot, email);
  if (!cur) return trace::Trace(cur.error());
  // A finished or failed export that Reply has not yet told also stops a new start.
  if (cur->Status != None) return {};

  ExportInfo info;
  info.Status = Running;
  info.LastUpdate = system_clock::now();
  info.TargetFolder = targetFolder;
  info.Hostname = Hostname();
  auto store = [&](const ExportInfo& i) {
    auto err = update(keyRoot, email, [&](std::optional<ExportInfo>& e) {
      e = i;
      return true;
    });
    if (err) journal::Debug(trace::Trace(err));
  };
  if (auto err = MakeTarget(targetFolder)) {
    info.Status = Failed;
    info.Error = fmt::format("Не получилось создать папку: {}", trace::UnTrace(err).Text());
    store(info);
    return {};
  }
  auto estimate = size(ctx_);
  if (!estimate) {
    journal::Debug(trace::Trace(estimate.error()));
    info.Status = Failed;
    info.Error = trace::UnTrace(estimate.error()).Text();
    store(info);
    return {};
  }
  struct statvfs fs {};
  double free = 0;
  if (::statvfs(targetFolder.c_str(), &fs) == 0)
    free = static_cast<double>(fs.f_bfree) * static_cast<double>(fs.f_frsize);
  // Asks for a tenth more than the estimate: 1000 bytes need 1100 free. When statvfs fails, free
  // stays 0 and any estimate above zero is refused.
  if (static_cast<double>(*estimate) * 1.1 > free) {
    info.Status = Failed;
    info.Error = "Недостаточно места в целевой папке";
    store(info);
    return {};
  }
  // Two starts at once: only the one that finds no export records its own.
  bool mine = false;
  if (auto err = update(keyRoot, email, [&](std::optional<ExportInfo>& e) {
        if (e) return false;
        e = info;
        return mine = true;
      })) {
    journal::Debug(trace::Trace(err));
    return {};
  }
  if (!mine) return {};
  if (!tasks_) tasks_ = std::make_shared<Tasks>();
  // The task outlives this call, so the strings and work are captured by value, and work gets the
  // exporter's own context.
  tasks_->group.Go([this, keyRoot, email, work = std::move(work)] {
    auto started = std::chrono::steady_clock::now();
    orvo::Error err = work(ctx_);
    auto took = std::chrono::steady_clock::now() - started;
    if (err) journal::Debug(trace::Trace(err));
    auto werr = update(keyRoot, email, [&](std::optional<ExportInfo>& e) {
      // The entry may have been dropped while the work ran; a new one is made so that the outcome
      // is still reported.
      if (!e) e = ExportInfo{};
      e->Status = err ? Failed : Finished;
      // The failure is shown without the trail of call sites.
      e->Error = err ? trace::UnTrace(err).Text() : std::string();
      e->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
      return true;
    });
    if (werr) journal::Debug(trace::Trace(werr));
  });
  return {};
}

// Telling the outcome also clears it: the call after a "finished" reply finds no export and shows
// the default folder again. If the clearing fails, the caller gets that error instead of the
// reply.
orvo::Result<types::ExportInfo> Exporter::Reply(const std::string& keyRoot,
                                                const std::string& email) {
  auto info = GetInfo(keyRoot, email);
  if (!info) return trace::Failure(info);
  types::ExportInfo r;
  r.TargetFolder =
      info->TargetFolder.empty() ? fmt::format("/var/export/{}", email) : info->TargetFolder;
  r.Hostname = info->Hostname;
  r.Active = info->Status == Running;
  if (info->PercentComplete) r.Percent = *info->PercentComplete;
  if (info->Status == Finished) {
    r.Duration = DurationText(info->Duration);
    r.Percent = 100;
  }
  if (info->Status == Failed) r.Error = info->Error;
  if (info->Status == Finished || info->Status == Failed) {
    if (auto err = Finish(keyRoot, email)) return trace::Failure(err);
  }
  return r;
}

// The functions keep a reference to p, so the pool must outlive the returned source. Each of them
// first checks that the mailbox still exists, since it may be removed during a long export.
MailboxSource SqlSource(pool::Pool& p, const std::string& domain, const std::string& email,
                        const std::string& prefix, FolderList shared) {
  auto check = [&p, domain, email](const Context& ctx) -> orvo::Error {
    if (!sql::MboxExists(ctx, p, domain, email)) return trace::Errorf("invalid mailbox");
    return {};
  };
  MailboxSource box;
  box.folders = [&p, domain, prefix, check, shared = std::move(shared)](
                    const Context& ctx) -> orvo::Result<std::vector<ExportFolder>> {
    if (auto err = check(ctx)) return Fail(err);
    auto recovery = settings::GetRecoveryUtf7Name(domain);
    if (!recovery) return trace::Failure(recovery);
    auto enabled = settings::IsRecoveryEnabled(domain);
    if (!enabled) return trace::Failure(enabled);
    auto root = settings::GetUtf7SharedRoot(domain);
    if (!root) return trace::Failure(root);
    auto names = sql::GetFolderNames(ctx, p, domain, prefix, *enabled ? "" : *recovery, false);
    if (!names) return trace::Failure(names);
    std::vector<ExportFolder> out;
    bool rootSeen = false;
    for (auto& n : *names) {
      // The first folder named like the shared root is left out; the folders shared with this user
      // come from shared below, marked as such.
      if (n == *root && !rootSeen) {
        rootSeen = true;
        continue;
      }
      out.push_back({std::move(n), false});
    }
    if (shared) {
      auto more = shared(ctx);
      if (!more) return trace::Failure(more);
      for (auto& n : *more) out.push_back({std::move(n), true});
    }
    return out;
  };
  box.usage = [&p, domain, prefix, check](const Context& ctx,
                                          const std::string& name) -> orvo::Result<std::int64_t> {
    if (auto err = check(ctx)) return Fail(err);
    auto recovery = settings::GetRecoveryUtf7Name(domain);
    if (!recovery) return trace::Failure(recovery);
    if (name == *recovery) return 0;
    return sql::GetUsage(ctx, p, domain, prefix, name);
  };
  box.count = [&p, domain, prefix, check](const Context& ctx,
                                          const std::string& name) -> orvo::Result<std::uint64_t> {
    if (auto err = check(ctx)) return Fail(err);
    return sql::GetMsgCount(ctx, p, domain, prefix, name);
  };
  return box;
}

// INBOX is added on its own, so box.folders must not list it or it would count twice. Shared
// folders add nothing because their messages are not copied.
orvo::Result<std::int64_t> getEstimatedSize(const Context& ctx, const MailboxSource& box) {
  auto folders = box.folders(ctx);
  if (!folders) return trace::Failure(folders);
  auto total = box.usage(ctx, "INBOX");
  if (!total) return trace::Failure(total);
  for (const auto& f : *folders) {
    if (f.shared) continue;
    auto u = box.usage(ctx, f.name);
    if (!u) return trace::Failure(u);
    *total += *u;
  }
  return *total;
}

// Counts first, to have a total for the percentage, then copies INBOX and the other folders in
// turn. The first error ends the export, and files written before it stay in place.
orvo::Error exportMailbox(const Context& ctx, pool::Pool& p, Exporter& exporter,
                          const std::string& keyRoot, const std::string& domain,
                          const std::string& email, const std::string& prefix,
                          const std::string& targetFolder, const MailboxSource& box) {
  auto folders = box.folders(ctx);
  if (!folders) return trace::Trace(folders.error());
  auto inboxCount = box.count(ctx, "INBOX");
  if (!inboxCount) return trace::Trace(inboxCount.error());
  std::uint64_t total = *inboxCount;
  for (const auto& f : *folders) {
    if (f.shared) continue;
    auto n = box.count(ctx, f.name);
    if (!n) return trace::Trace(n.error());
    total += *n;
  }

  int tfd = ::open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tfd < 0) return trace::Trace(OsError("open " + targetFolder));
  Fd target(tfd);
  auto root = SubDir(target, ".maildir");
  if (!root) return trace::Trace(root.error());

  std::uint64_t done = 0;
  // Makes the directories of one folder and copies its messages into cur. An empty path means the
  // maildir root itself, which is how INBOX is stored.
  auto one = [&](const std::string& folder, const std::vector<std::string>& path,
                 bool shared) -> orvo::Error {
    Fd dir;
    const Fd* at = &*root;
    for (const auto& e : path) {
      auto d = SubDir(*at, e);
      if (!d) return trace::Trace(d.error());
      // The child was opened through *at before this assignment closes the parent, so one Fd is
      // enough for any depth.
      dir = std::move(*d);
      at = &dir;
    }
    auto cur = SubDir(*at, "cur");
    if (!cur) return trace::Trace(cur.error());
    for (const char* sub : {"new", "tmp"})
      if (auto d = SubDir(*at, sub); !d) return trace::Trace(d.error());
    // A shared folder appears in the tree with empty cur, new and tmp.
    if (shared) return {};
    auto it = GetMaildirExportIterator(ctx, p, domain, prefix, folder);
    if (!it) return trace::Trace(it.error());
    orvo::Error err;
    // Errors leave the loop through err, not by return, so that Close below runs in every case.
    while (!err && it->Next(ctx)) {
      auto m = it->Val();
      if (!m) {
        err = trace::Trace(m.error());
        break;
      }
      std::string letters = m->letters;
      // Maildir wants the flag letters in ASCII order, and each is kept once: "SFS" becomes "FS"
      // and the name ends in ":2,FS".
      std::sort(letters.begin(), letters.end());
      letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
      const std::string file = common::helpers::MessageIDfromTime(m->date) + ":2," + letters;
      if ((err = WriteFile(*cur, file, m->data))) break;
      ++done;
      // A message that arrived after a count of zero would otherwise divide by zero. Failing to
      // store the progress ends the copy too.
      err = exporter.SetProgress(keyRoot, email,
                                 total ? static_cast<double>(done) * 100 / total : 100);
    }
    // Next also stops on a failed read, so the iterator is asked for its error; an earlier error
    // takes precedence.
    if (!err && it->err()) err = it->err();
    it->Close(ctx);
    return trace::Trace(err);
  };
  if (auto err = one("INBOX", {}, false)) return trace::Trace(err);
  for (const auto& f : *folders)
    if (auto err = one(f.name, FolderPath(f.name), f.shared)) return trace::Trace(err);
  return {};
}

}  // namespace orvo::plugins::mailstorage::pgsql2::maildirexport
