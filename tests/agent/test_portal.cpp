/*
 * TestPortal runs an httplib server on a free loopback port and sends join, heartbeat and leave
 * POSTs to Impl::serve. That function records the request, waits while its path is held, then
 * picks an answer: the next queued one for the path, else the path's handler, else a default built
 * from the stored join answer, config and left flag. One mutex guards the script and the log. One
 * condition variable serves holds, delays, waitForRequests and shutdown. The destructor sets
 * stopping before stopping the server, so held or delayed requests finish and httplib can shut
 * down.
 */
#include "tests/agent/test_portal.h"

#include <httplib.h>

#include "common/strings.h"

namespace tr::agent {

using namespace std::chrono_literals;

struct TestPortal::Impl {
  httplib::Server srv;
  std::thread th;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<PortalRequest> reqs;
  std::map<std::string, std::deque<PortalAnswer>> queued;
  std::map<std::string, std::function<PortalAnswer(const PortalRequest&)>> handlers;
  std::set<std::string> held;
  joinResponse join;
  Config config;
  bool left = false;

  PortalAnswer defaultAnswer(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    // Defaults are read at answer time, so a later setJoinAnswer or setConfig affects later
    // requests.
    if (path == kJoin) return {200, json::dump(toJSON(join))};
    if (path == kHeartbeat) {
      heartbeatResponse r;
      r.config = config;
      r.Left = left;
      return {200, json::dump(toJSON(r))};
    }
    // Leave, or any other path, gets an empty JSON object.
    return {200, "{}"};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    PortalRequest pr;
    pr.path = req.path;
    pr.body = req.body;
    // A body that fails to parse leaves json default-constructed.
    if (auto v = json::parse(req.body); v.ok()) pr.json = *v;
    // Header names are lower-cased. When a header repeats, the last value wins.
    for (const auto& [k, v] : req.headers) pr.headers[toLower(k)] = v;

    std::function<PortalAnswer(const PortalRequest&)> fn;
    std::optional<PortalAnswer> answer;
    {
      std::unique_lock<std::mutex> lk(mu);
      reqs.push_back(pr);
      // The notify lets waitForRequests see the new request even while this one is held.
      cv.notify_all();
      // A held path waits here until it is released or the portal stops.
      cv.wait(lk, [&] { return stopping || held.count(pr.path) == 0; });
      // A queued answer beats the handler. An emptied queue falls through to the handler or the
      // default.
      if (auto q = queued.find(pr.path); q != queued.end() && !q->second.empty()) {
        answer = q->second.front();
        q->second.pop_front();
      } else if (auto h = handlers.find(pr.path); h != handlers.end()) {
        fn = h->second;
      }
    }
    // The handler and the default run outside the lock, since defaultAnswer takes mu itself and
    // would deadlock.
    if (!answer) answer = fn ? fn(pr) : defaultAnswer(pr.path);
    if (answer->delay > 0ms) {
      std::unique_lock<std::mutex> lk(mu);
      // Waiting on the condition variable rather than sleeping lets shutdown cut the delay short.
      cv.wait_for(lk, answer->delay, [&] { return stopping; });
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) res.set_header(k, v);
    // Every answer is labelled as JSON, whatever its body.
    res.set_content(answer->body, "application/json");
  }
};

TestPortal::TestPortal() : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  for (const char* path : {kJoin, kHeartbeat, kLeave})
    p->srv.Post(path, [p](const httplib::Request& req, httplib::Response& res) { p->serve(req, res); });
  p->port = p->srv.bind_to_any_port("127.0.0.1");
  p->th = std::thread([p] { p->srv.listen_after_bind(); });
  while (!p->srv.is_running()) std::this_thread::sleep_for(1ms);
}

TestPortal::~TestPortal() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // stopping is set and broadcast before srv.stop(), so serve calls blocked on holds or delays
    // return and the server can finish.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->srv.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

std::string TestPortal::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestPortal::queue(const std::string& path, PortalAnswer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->queued[path].push_back(std::move(a));
}

void TestPortal::handle(const std::string& path, std::function<PortalAnswer(const PortalRequest&)> fn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handlers[path] = std::move(fn);
}

void TestPortal::setJoinAnswer(const joinResponse& r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->join = r;
}

void TestPortal::setConfig(const Config& c) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->config = c;
}

void TestPortal::setLeft(bool left) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->left = left;
}

void TestPortal::hold(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->held.insert(path);
}

void TestPortal::release(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->held.erase(path);
  }
  impl_->cv.notify_all();
}

std::vector<PortalRequest> TestPortal::requests(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<PortalRequest> out;
  for (const auto& r : impl_->reqs)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

size_t TestPortal::count(const std::string& path) { return requests(path).size(); }

bool TestPortal::waitForRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // The predicate is re-checked on each notify, and serve notifies on every request. The call
  // returns false if the limit passes first.
  return impl_->cv.wait_for(lk, limit, [&] {
    size_t c = 0;
    for (const auto& r : impl_->reqs) c += r.path == path ? 1 : 0;
    return c >= n;
  });
}

}  // namespace tr::agent
