#include "tests/agent/test_net.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "common/strings.h"

namespace tr::agent {

// The digest is computed with OpenSSL's EVP_Digest over SHA-256 and returned hex-encoded.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string(reinterpret_cast<char*>(md), len));
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Each byte is the low byte of a 32-bit Mersenne Twister draw, so the same seed always yields
  // the same bytes.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Result<std::string> readAll(Conn& c) {
  std::string out;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = c.read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    // A read of 0 bytes means end of data and returns everything collected. A read error discards
    // the partial data.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

int portOf(const std::string& hostport) {
  std::string host;
  int port = 0;
  // splitHostPort gives a false Error on success. On failure the test is flagged and 0 is
  // returned.
  EXPECT_FALSE(splitHostPort(hostport, host, port)) << hostport;
  return port;
}

void echo(std::shared_ptr<Conn> c) {
  std::string buf(65536, '\0');
  for (;;) {
    auto n = c->read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    // A failed write returns at once, without half-closing.
    if (c->write(buf.data(), *n)) return;
  }
  (void)c->closeWrite();
}

TestServer::TestServer(Handler h) : handler_(std::move(h)) {
  auto ln = listenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln.ok());
  ln_ = *ln;
  accept_ = std::thread([this] {
    for (;;) {
      auto c = ln_->accept();
      if (!c.ok()) return;
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, c = *c] { handler_(c); });
    }
  });
}

// Closing the listener makes accept fail, which ends the accept thread. Each connection is then
// closed under the lock to unblock its handler before that handler's thread is joined.
TestServer::~TestServer() {
  ln_->close();
  accept_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) c->close();
  for (auto& t : threads_) t.join();
}

}  // namespace tr::agent
