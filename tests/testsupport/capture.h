// Standard output, where the journal writes with TargetType 1, gathered by
// a test while it goes on, so that a test can wait for a line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace orvo::testsupport {

// Standard output, gathered while the object lives and still written
// through, so that a failure the test framework reports meanwhile is seen.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        [[maybe_unused]] ssize_t w = write(saved_, buf, size_t(n));
        std::lock_guard lk(mu_);
        text_.append(buf, size_t(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    reader_.join();
  }
  // Waits (boundedly) until the text has appeared.
  bool WaitFor(const std::string& what) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20),
                        [&] { return text_.find(what) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  int saved_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace orvo::testsupport
