// The runner of domain-wide permanent deletions: one job per request that
// counts or deletes the messages matching a filter, keeping its state in the
// settings database so that any node can show it. A domain runs one job at
// a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2 {

// A job that has not written its state for this long counts as dead.
inline constexpr auto kPermDeletionLost = std::chrono::seconds(60);

class Deleter {
 public:
  using FindStep = std::function<orvo::Result<std::map<std::string, std::int64_t>>(
      const types::MailsPermDeletionInfo&, const std::function<orvo::Error()>&)>;
  using DeleteStep = std::function<orvo::Error(const std::vector<std::string>&,
                                               const types::MailsPermDeletionInfo&,
                                               const std::function<orvo::Error(std::int64_t)>&)>;

  // State reads and writes run under ctx.
  explicit Deleter(common::Context ctx) : ctx_(std::move(ctx)) {}
  ~Deleter();

  // Records the job as running and starts it; refused while a job of the
  // domain runs (here or, by its recent state, on another node).
  orvo::Error Start(const std::string& keyRoot, const std::string& domain,
                    types::MailsPermDeletionInfo info, FindStep find, DeleteStep del);
  // The state as it is to be shown: the default record when none is stored
  // or the job died; an ended job is cleared once read.
  orvo::Result<types::MailsPermDeletionInfo> GetInfo(const std::string& keyRoot,
                                                     const std::string& domain);
  orvo::Error Finish(const std::string& keyRoot, const std::string& domain);
  // Waits for the running jobs (tests).
  void Wait();

 private:
  void run(std::string keyRoot, std::string domain, types::MailsPermDeletionInfo info,
           FindStep find, DeleteStep del);
  orvo::Error write(const std::string& keyRoot, const std::string& domain,
                    types::MailsPermDeletionInfo& info);

  common::Context ctx_;
  std::mutex mu_;
  std::set<std::string> running_;  // domains with a job in this process
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

// What is shown when no job is stored: one condition, today's date.
types::MailsPermDeletionInfo DefaultPermDeletionInfo();

}  // namespace orvo::plugins::mailstorage::pgsql2
