// A port of the private network that a node listens on: streams that peers
// open to it queue here until accept() takes them. Nothing is opened on the
// machine's own interfaces.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/net.h"
#include "privnet/mux.h"

namespace tr::privnet {

class PortListener : public Listener, public StreamSink {
 public:
  // Streams accepted by the mux but not yet by the user; more are reset.
  static constexpr size_t kBacklog = 128;

  PortListener(std::string address, uint16_t port) : address_(std::move(address)), port_(port) {}
  ~PortListener() override { close(); }

  Result<std::shared_ptr<Conn>> accept() override;
  void close() override;
  std::string address() const override { return address_; }

  bool push(std::shared_ptr<Stream> s) override;
  bool closed() const;
  uint16_t port() const { return port_; }

 private:
  const std::string address_;
  const uint16_t port_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream>> queue_;
  bool closed_ = false;
};

}  // namespace tr::privnet
