#include "internal/common/context.h"

#include <queue>
#include <thread>

namespace orvo::common {

const orvo::Error ErrCanceled = orvo::NewError("context canceled");
const orvo::Error ErrDeadlineExceeded = orvo::NewError("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  uint64_t idInParent = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  orvo::Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;

  bool hasValue = false;
  std::string key;
  std::any value;

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(idInParent);
    }
  }

  void cancel(const orvo::Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::map<uint64_t, std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& [id, w] : kids)
      if (auto k = w.lock()) k->cancel(why);
  }
};

namespace {

// One thread ends every context whose deadline passes, so that cancel
// callbacks (a socket shut down, a query cancelled) run on time even when
// nobody is waiting on the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      heap_.push({at, std::move(s)});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Item {
    Clock::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (heap_.empty()) {
        cv_.wait(lk, [&] { return st.stop_requested() || !heap_.empty(); });
        continue;
      }
      auto at = heap_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto w = heap_.top().s;
      heap_.pop();
      lk.unlock();
      if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
  std::jthread thread_;
};

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  const auto& p = parent.state();
  if (!p) return s;
  s->parent = p;
  s->deadline = p->deadline;
  bool cancelNow = false;
  orvo::Error why;
  {
    std::lock_guard lk(p->mu);
    if (p->done.load()) {
      cancelNow = true;
      why = p->err;
    } else {
      s->idInParent = p->nextId++;
      p->children[s->idInParent] = s;
    }
  }
  if (cancelNow) {
    s->parent = nullptr;
    s->cancel(why);
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  if (!s_) return false;
  if (s_->done.load()) return true;
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    s_->cancel(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

orvo::Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  auto until = t;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->done.load(); });
  lk.unlock();
  return Done();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!s_) return;
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return 0;
  Done();  // an expired deadline ends the context first
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load()) {
      uint64_t id = s_->nextId++;
      s_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return &s->value;
  return nullptr;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto s = NewChild(parent);
  if (!s->deadline || t < *s->deadline) {
    s->deadline = t;
    DeadlineTimer::Get().Add(t, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent);
  s->hasValue = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

}  // namespace orvo::common
