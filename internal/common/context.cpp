#include "internal/common/context.h"

#include <map>
#include <thread>

namespace orvo::common {

const orvo::Error& ErrCanceled = *new orvo::Error(orvo::NewError("context canceled"));
const orvo::Error& ErrDeadlineExceeded =
    *new orvo::Error(orvo::NewError("context deadline exceeded"));

namespace {
class DeadlineTimer;
}

// A context ends once: its error is written before `done` is set and never
// changes afterwards, so readers need no lock. Callbacks run on the thread
// that ends the context, one after the other, outside the lock; `running`
// names the one in progress so that its removal can wait for it.
struct Context::State {
  std::shared_ptr<State> parent;
  uint64_t idInParent = 0;
  // Set before the state is shared and never changed.
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  std::condition_variable cv;       // waiters for the end
  std::condition_variable cbEnded;  // removers waiting for a running callback
  std::atomic<bool> done{false};
  orvo::Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;
  uint64_t running = 0;
  std::thread::id runner;

  // Whether the state was ever handed to the deadline timer (set before it
  // is shared), and its entry there, guarded by the timer's lock.
  bool usesTimer = false;
  bool timed = false;
  std::multimap<Clock::time_point, std::pair<State*, std::weak_ptr<State>>>::iterator timerEntry;

  bool hasValue = false;
  std::string key;
  std::any value;

  ~State();
  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }
  void cancel(bool byDeadline);
};

namespace {

// One thread ends every context whose deadline passes, so that cancel
// callbacks (a socket shut down, a query cancelled) run on time even when
// nobody is waiting on the context. It is never destroyed: contexts held by
// objects that outlive main still reach it safely.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Add(Clock::time_point at, const std::shared_ptr<Context::State>& s) {
    bool first;
    {
      std::lock_guard lk(mu_);
      s->timerEntry = items_.emplace(at, std::make_pair(s.get(), std::weak_ptr(s)));
      s->timed = true;
      first = s->timerEntry == items_.begin();
      if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    }
    if (first) cv_.notify_all();
  }
  // Forgets s (ended, or going away) so that the list does not grow with
  // contexts cancelled long before their deadline.
  void Remove(Context::State* s) {
    if (!s->usesTimer) return;
    std::lock_guard lk(mu_);
    if (!s->timed) return;
    items_.erase(s->timerEntry);
    s->timed = false;
  }

 private:
  DeadlineTimer() = default;
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      // A copy: the entry may be removed while this waits.
      auto at = it->first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      // A state whose last owner is letting it go waits in Remove for this
      // lock, so its memory is still there to be marked.
      it->second.first->timed = false;
      auto s = it->second.second.lock();
      items_.erase(it);
      lk.unlock();
      if (s) s->cancel(true);
      s.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<Context::State*, std::weak_ptr<Context::State>>>
      items_;
  std::jthread thread_;
};

}  // namespace

Context::State::~State() {
  DeadlineTimer::Get().Remove(this);
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(idInParent);
  }
}

void Context::State::cancel(bool byDeadline) {
  std::map<uint64_t, std::weak_ptr<State>> kids;
  orvo::Error why;
  {
    std::lock_guard lk(mu);
    if (done.load()) return;
    // A cancel that comes after the deadline has passed reports the deadline,
    // as Err() did before the timer got to it.
    err = byDeadline || pastDeadline() ? ErrDeadlineExceeded : ErrCanceled;
    why = err;
    done.store(true);
    kids.swap(children);
  }
  cv.notify_all();
  DeadlineTimer::Get().Remove(this);

  std::unique_lock lk(mu);
  runner = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running = it->first;
    auto fn = std::move(it->second);
    callbacks.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before a remover is told it has run
    lk.lock();
    running = 0;
    cbEnded.notify_all();
  }
  runner = {};
  lk.unlock();

  for (auto& [id, w] : kids)
    if (auto k = w.lock()) k->cancel(why == ErrDeadlineExceeded);
}

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  const auto& p = parent.state();
  s->deadline = deadline;
  if (p && p->deadline && (!s->deadline || *p->deadline < *s->deadline)) s->deadline = p->deadline;
  // A parent's earlier deadline reaches this context through the parent.
  s->usesTimer = deadline && s->deadline == deadline;
  if (!p) return s;
  s->parent = p;
  bool cancelNow = false;
  bool byDeadline = false;
  {
    std::lock_guard lk(p->mu);
    if (p->done.load()) {
      cancelNow = true;
      byDeadline = p->err == ErrDeadlineExceeded;
    } else {
      s->idInParent = p->nextId++;
      p->children[s->idInParent] = s;
    }
  }
  if (cancelNow) s->cancel(byDeadline);
  return s;
}

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  if (!s_) return false;
  return s_->done.load() || s_->pastDeadline();
}

orvo::Error Context::Err() const {
  if (!s_) return {};
  if (s_->done.load()) return s_->err;
  if (s_->pastDeadline()) return ErrDeadlineExceeded;
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  auto until = t;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lk(s_->mu);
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
  std::function<void()> fn;  // destroyed after the lock is let go
  std::unique_lock lk(s_->mu);
  if (auto it = s_->callbacks.find(id); it != s_->callbacks.end()) {
    fn = std::move(it->second);
    s_->callbacks.erase(it);
    lk.unlock();
    return;
  }
  if (s_->running == id && s_->runner != std::this_thread::get_id())
    s_->cbEnded.wait(lk, [&] { return s_->running != id; });
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return &s->value;
  return nullptr;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(false);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto s = NewChild(parent, t);
  if (s->usesTimer && !s->done.load()) DeadlineTimer::Get().Add(t, s);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent, std::nullopt);
  s->hasValue = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

}  // namespace orvo::common
