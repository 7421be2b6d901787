// For the tests of the settings-database plugin and of its users: plugins
// opened on a new database of the test run's PostgreSQL, and helper
// processes that act as further nodes of the cluster on the same database.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql::testing {

namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;

inline std::map<std::string, std::string> ParamsOf(const pgpool::Config& c,
                                                   std::string maxConn = "5") {
  return {{"Host", c.Host},     {"Port", std::to_string(c.Port)},
          {"Db", c.Database},   {"User", c.User},
          {"Pass", c.Password}, {"MaxConn", std::move(maxConn)}};
}

// A plugin opened on the database cfg names. P is the plugin, or a test's
// subclass of it that reaches the connection state.
template <class P = pgsqlSettingsDb>
std::shared_ptr<P> OpenOn(const common::Context& ctx, const pgpool::Config& cfg) {
  auto p = std::make_shared<P>();
  p->Init(ctx);
  auto err = p->Open(ctx, ParamsOf(cfg));
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// A plugin on a new database, and a pool of the test's own on it for
// looking at and changing rows behind the plugin's back.
template <class P = pgsqlSettingsDb>
struct OpenedAs {
  pgpool::Config cfg;
  std::shared_ptr<P> plugin;
  std::shared_ptr<pgpool::Pool> db;

  // Runs a statement on the test's own pool.
  void Run(const common::Context& ctx, const std::string& sql) const {
    auto err = pgpool::Exec(*db).Exec(ctx, common::dbi::gq::Raw(sql));
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  std::string Text(const common::Context& ctx, const std::string& sql) const {
    std::string out;
    auto err = pgpool::Query(*db).QueryRow(ctx, common::dbi::gq::Raw(sql), out);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }
};

using Opened = OpenedAs<>;

template <class P = pgsqlSettingsDb>
OpenedAs<P> OpenFresh(const common::Context& ctx) {
  OpenedAs<P> o;
  auto cfg = pgtest::NewDatabase();
  EXPECT_TRUE(cfg) << cfg.error().Text();
  if (!cfg) return o;
  o.cfg = *cfg;
  o.plugin = OpenOn<P>(ctx, o.cfg);
  o.db = pgpool::Pool::New(o.cfg).value();
  return o;
}

// Writes one line of a helper process's answer.
inline void Answer(std::string_view text) {
  std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

// A helper process: this test program started again with a role in its
// environment, talking over its standard input and output.
class Node {
 public:
  // role and arg reach the child as ORVO_SDB_NODE=role and
  // ORVO_SDB_NODE_ARG=arg, db as ORVO_SDB_NODE_DB. filter selects a test of
  // the program so that its environments run (the child ends in one of
  // them).
  Node(const std::string& role, const std::string& db, const std::string& arg,
       const std::string& filter) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env{"ORVO_SDB_NODE=" + role, "ORVO_SDB_NODE_DB=" + db,
                                 "ORVO_SDB_NODE_ARG=" + arg};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", f = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), f.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Node() {
    if (to_) fclose(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_) fclose(from_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool Started() const { return pid_ > 0 && to_ && from_; }
  // The next line the child wrote, without its line end, passing over the
  // banner lines of the test program; empty at its end.
  std::string ReadLine() {
    char buf[4096];
    while (from_ && fgets(buf, sizeof buf, from_)) {
      std::string s = buf;
      if (s.starts_with("Running main()") || s.starts_with("Note: ") || s.starts_with("["))
        continue;
      if (s.back() == '\n') s.pop_back();
      return s;
    }
    return {};
  }
  void WriteLine(const std::string& s) {
    fprintf(to_, "%s\n", s.c_str());
    fflush(to_);
  }
  // Freezes the child (SIGSTOP), as a paused machine would, and lets it go
  // on again (SIGCONT).
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Continue() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Ends the child at once, as a crash would.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// In a helper process: when this process was started as the node role,
// runs fn with the plugin opened on the node's database and the argument,
// then ends the process; otherwise does nothing.
inline void RunNodeRole(const std::string& role,
                        const std::function<int(pgsqlSettingsDb&, const std::string&)>& fn) {
  const char* r = std::getenv("ORVO_SDB_NODE");
  if (!r || role != r) return;
  auto cfg = pgtest::ServerConfig();
  if (!cfg) _exit(3);
  cfg->Database = std::getenv("ORVO_SDB_NODE_DB");
  auto ctx = common::Context::Background();
  auto p = GetPlugin();
  p->Init(ctx);
  if (p->Open(ctx, ParamsOf(*cfg))) _exit(3);
  const char* arg = std::getenv("ORVO_SDB_NODE_ARG");
  int code = fn(*p, arg ? arg : "");
  fflush(stdout);
  _exit(code);
}

}  // namespace orvo::plugins::settingsdb::pgsql::testing
