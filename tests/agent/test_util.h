// Small helpers for the engine's tests: waiting on a condition (never on a
// fixed sleep) and a log that collects its lines.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace tr::agent {

// Polls pred until it holds or the limit passes; gives pred().
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TestLog {
 public:
  LogFunc func() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Lines that contain text.
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(const std::string& text) { return count(text) > 0; }
  std::string all() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tr::agent
