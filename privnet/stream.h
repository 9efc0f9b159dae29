// One TCP stream carried by a link's mux, seen by its user as a Conn. Each
// direction has its own flow-control window: the sender may have at most the
// window's bytes unread at the receiver, who refills it with CREDIT as the
// reader consumes, so one slow reader never holds up the link's other streams.
// The window starts at 256 KiB and grows (by extra credit) while the reader
// keeps up, since then the window and not the reader limits the sender.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/net.h"
#include "privnet/frame.h"

namespace tr::privnet {

class Mux;

constexpr uint32_t kInitialWindow = 256 * 1024;

class Stream : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  enum class Phase { kOpening, kOpen, kRefused };

  Stream(std::weak_ptr<Mux> mux, uint32_t id, Phase phase, uint32_t window, uint32_t maxWindow, std::string local,
         std::string remote);
  ~Stream() override;

  // Conn.
  Result<size_t> read(char* buf, size_t n) override;
  Error write(const char* buf, size_t n) override;
  Error closeWrite() override;
  void close() override;
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

  uint32_t id() const { return id_; }

  // From the mux's reader. DATA beyond the window or after FIN resets the stream.
  void onData(std::string_view bytes);
  void onFin();
  void onRst();
  void onCredit(uint32_t n);
  void onAccept();
  void onRefuse(std::string_view reason);
  // The link ended: every wait returns with err.
  void onLinkClosed(const Error& err);

  // Dialler: waits for ACCEPT or REFUSE (or the link's end) until ctx ends.
  Error waitOpen(const Context& ctx);
  // Drops the stream without telling the peer more than RST.
  void abort();

 private:
  // Forgets the stream in the mux once both ends are finished with it.
  void maybeDoneLocked(std::unique_lock<std::mutex>& lk);
  void closeLocked(std::unique_lock<std::mutex>& lk);
  Error sendControlLocked(FrameType t);
  Error deadError() const;

  std::weak_ptr<Mux> mux_;
  const uint32_t id_;
  const uint32_t maxWindow_;
  const std::string local_, remote_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_;
  std::string refuseReason_;
  // Receiving.
  std::deque<std::string> chunks_;
  size_t chunkOff_ = 0;
  size_t buffered_ = 0;
  uint32_t window_;         // what we let the peer have in flight
  uint64_t peerMay_;        // bytes the peer may still send before more credit
  uint64_t consumed_ = 0;   // read but not yet credited
  bool finReceived_ = false;
  // Sending.
  uint64_t sendWindow_;
  bool finSent_ = false;
  // Both.
  bool closed_ = false;     // close() called here
  bool reset_ = false;      // RST either way
  bool resetByPeer_ = false;
  bool forgotten_ = false;
  Error linkErr_;
};

}  // namespace tr::privnet
