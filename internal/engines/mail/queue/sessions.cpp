// The SMTP sessions remote delivery keeps open between messages to the same
// host, and the thread that ends those left unused.
#include <vector>

#include "internal/common/journal/journal.h"
#include "internal/common/smtp/smtp.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/queue.h"

namespace orvo::engines::mail::queue {

namespace smtp = common::smtp;
using common::Clock;

namespace {

// The time a QUIT to a session that is no longer needed may take.
constexpr auto kQuitTimeout = std::chrono::seconds(5);

void End(SessionCache::Session& s) {
  if (!s.Client) return;
  s.Client->Connection().SetDeadline(Clock::now() + kQuitTimeout);
  if (auto err = s.Client->Quit()) {
    common::journal::Debug(common::trace::Trace(err));
    std::ignore = s.Client->Close();
  }
  s.Client.reset();
}

}  // namespace

SessionCache::SessionCache(SessionLimits limits)
    : limits_(limits), reaper_([this](std::stop_token stop) { reap(stop); }) {}

SessionCache::~SessionCache() {
  reaper_.request_stop();
  reaper_.join();
  CloseAll();
}

bool SessionCache::spent(const Session& s, Clock::time_point now) const {
  return s.Used >= limits_.MaxMessages || now - s.Opened >= limits_.MaxAge;
}

std::optional<SessionCache::Session> SessionCache::Take(const std::string& key) {
  std::vector<Session> ended;
  std::optional<Session> got;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    auto [first, last] = kept_.equal_range(key);
    // The session put back last is the one most likely still open.
    while (first != last) {
      auto it = std::prev(last);
      Kept k = std::move(it->second);
      last = kept_.erase(it);
      if (spent(k.s, now) || now - k.idleSince >= limits_.Idle) {
        ended.push_back(std::move(k.s));
        continue;
      }
      got = std::move(k.s);
      break;
    }
  }
  for (auto& s : ended) End(s);
  return got;
}

void SessionCache::Put(const std::string& key, Session s) {
  if (!s.Client) return;
  if (spent(s, Clock::now())) {
    End(s);
    return;
  }
  // No run's context may end the session while it waits here.
  s.Client->Connection().Bind(Context::Background());
  s.Client->Connection().SetDeadline({});
  {
    std::lock_guard lk(mu_);
    kept_.emplace(key, Kept{std::move(s), Clock::now()});
    ++puts_;
  }
  changed_.notify_all();
}

void SessionCache::CloseAll() {
  std::multimap<std::string, Kept> all;
  {
    std::lock_guard lk(mu_);
    all.swap(kept_);
  }
  for (auto& [key, k] : all) End(k.s);
}

std::size_t SessionCache::Size() {
  std::lock_guard lk(mu_);
  return kept_.size();
}

void SessionCache::reap(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    std::vector<Session> ended;
    std::optional<Clock::time_point> next;
    for (auto it = kept_.begin(); it != kept_.end();) {
      auto due =
          std::min(it->second.idleSince + limits_.Idle, it->second.s.Opened + limits_.MaxAge);
      if (due <= now) {
        ended.push_back(std::move(it->second.s));
        it = kept_.erase(it);
        continue;
      }
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!ended.empty()) {
      lk.unlock();
      for (auto& s : ended) End(s);
      lk.lock();
      continue;
    }
    // A session put back meanwhile may be due before the next one known.
    auto seen = puts_;
    auto put = [this, seen] { return puts_ != seen; };
    if (next)
      changed_.wait_until(lk, stop, *next, put);
    else
      changed_.wait(lk, stop, put);
  }
}

}  // namespace orvo::engines::mail::queue
