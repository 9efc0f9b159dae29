/*
 * Turns a TCP connection to the coordination server into a relay session. relayAddress derives
 * host, port and path prefix from the server's address. openRelaySession sends an upgrade request
 * carrying the token and session headers, and reads the answer head without consuming later bytes.
 * On any status but 101 it returns the server's error text. LineReader then splits a listen
 * session's stream into lines that parseIncoming turns into link announcements.
 */
#include "privnet/relay_client.h"

#include <cstdlib>

#include "common/json.h"
#include "common/strings.h"

namespace tr::privnet {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kMaxLine = 1024;

// The answer's head, read byte by byte: what follows belongs to the session.
Result<std::string> readHead(Conn& c) {
  // One byte at a time never reads past the blank line, so no session bytes are lost.
  std::string head;
  char ch;
  while (!endsWith(head, "\r\n\r\n")) {
    auto n = c.read(&ch, 1);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("relay closed the connection before answering");
    head.push_back(ch);
    if (head.size() > kMaxHead) return Error("relay answer head too long");
  }
  return head;
}

// Names match case-insensitively; the first match's trimmed value is returned, or an empty string.
std::string headerValue(const std::string& head, std::string_view name) {
  for (const std::string& line : split(head, '\n')) {
    auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(trimSpace(line.substr(0, colon)), name))
      return trimSpace(line.substr(colon + 1));
  }
  return "";
}

// The refusal's {"error": ...} text, or the status line's.
Error refusal(Conn& c, const std::string& head, int status) {
  std::string body;
  // A missing Content-Length gives 0 and no body is read; larger values are capped at 4096, and a
  // failed or ended read keeps what arrived.
  size_t want = static_cast<size_t>(std::strtoul(headerValue(head, "Content-Length").c_str(), nullptr, 10));
  want = std::min(want, kMaxErrorBody);
  char buf[512];
  while (body.size() < want) {
    auto n = c.read(buf, std::min(sizeof buf, want - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  std::string msg;
  auto doc = json::parse(body);
  if (doc.ok() && doc->is_object()) (void)json::get(*doc, "error", msg);
  if (msg.empty()) msg = "HTTP status " + std::to_string(status);
  return Error("relay: " + msg, status);
}

}  // namespace

Result<RelayAddress> relayAddress(const std::string& controlURL) {
  std::string rest;
  RelayAddress a;
  if (startsWith(controlURL, "http://")) {
    rest = controlURL.substr(7);
  } else if (startsWith(controlURL, "https://")) {
    return Error("the relay needs a plain http:// coordination server address");
  } else {
    return Error("invalid coordination server address " + quote(controlURL));
  }
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) a.pathPrefix = rest.substr(slash);
  while (!a.pathPrefix.empty() && a.pathPrefix.back() == '/') a.pathPrefix.pop_back();
  if (hostport.empty() || hostport.find('@') != std::string::npos)
    return Error("invalid coordination server address " + quote(controlURL));
  bool bracketed = hostport.front() == '[';
  bool hasPort = bracketed ? hostport.find("]:") != std::string::npos : hostport.find(':') != std::string::npos;
  if (hasPort) {
    if (Error err = splitHostPort(hostport, a.host, a.port)) return err;
  } else {
    a.host = bracketed && hostport.back() == ']' ? hostport.substr(1, hostport.size() - 2) : hostport;
  }
  if (a.host.empty()) return Error("invalid coordination server address " + quote(controlURL));
  return a;
}

Result<std::shared_ptr<Conn>> openRelaySession(const Context& ctx, const RelayAddress& at, const std::string& token,
                                               const RelaySession& s) {
  auto conn = dialTCP(ctx, at.host, at.port);
  if (!conn.ok()) return wrap(conn.error(), "relay");
  std::shared_ptr<Conn> c = *conn;
  // Closing on ctx's end unblocks a write or read still waiting on the relay.
  ContextCallback cb = ctx.onDone([c] { c->close(); });
  std::string req = "GET " + at.pathPrefix + "/privnet/v1/relay HTTP/1.1\r\n";
  req += "Host: " + joinHostPort(at.host, at.port) + "\r\n";
  req += "Connection: Upgrade\r\nUpgrade: privnet-relay\r\n";
  req += "Authorization: Bearer " + token + "\r\n";
  req += "Privnet-Role: " + s.role + "\r\n";
  if (!s.peer.empty()) req += "Privnet-Peer: " + s.peer + "\r\n";
  if (!s.link.empty()) req += "Privnet-Link: " + s.link + "\r\n";
  req += "\r\n";
  Error err = c->write(req);
  std::fill(req.begin(), req.end(), '\0');  // it held the token
  // Once ctx has ended, its error replaces the I/O error that its closing of the connection
  // caused.
  auto fail = [&](const Error& e) -> Error {
    c->close();
    return ctx.done() ? wrap(ctx.err(), "relay") : wrap(e, "relay");
  };
  if (err) return fail(err);
  auto head = readHead(*c);
  if (!head.ok()) return fail(head.error());
  // "HTTP/1.1 101 Switching Protocols"
  int status = 0;
  // The code starts after "HTTP/1.x " at offset 9; atoi gives 0 for non-digits, treated as not
  // HTTP.
  if (head->size() > 12 && startsWith(*head, "HTTP/1.")) status = std::atoi(head->c_str() + 9);
  if (status == 0) return fail(Error("not an HTTP answer"));
  if (status != 101) {
    Error e = refusal(*c, *head, status);
    c->close();
    return e;
  }
  // Dropping the callback keeps ctx's end from closing an upgraded session; ctx is rechecked since
  // it may have closed it just before.
  cb.reset();
  if (ctx.done()) return fail(ctx.err());
  return c;
}

Result<Incoming> parseIncoming(const std::string& line) {
  auto parts = split(trimSpace(line), ' ');
  if (parts.size() != 3 || parts[0] != "incoming" || parts[1].empty() || parts[2].empty())
    return Error("relay: unexpected announcement " + quote(line.substr(0, 80)));
  return Incoming{parts[1], parts[2]};
}

Result<std::string> LineReader::next() {
  for (;;) {
    // Lines already buffered are returned before any read, so bytes read past one line serve later
    // calls.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The limit is checked only while no newline is buffered, so up to about 1024 + 512 bytes may
    // gather before the error.
    if (buf_.size() > kMaxLine) return Error("relay: announcement too long");
    char tmp[512];
    auto n = conn_->read(tmp, sizeof tmp);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("relay session ended", kClosed);
    buf_.append(tmp, *n);
  }
}

}  // namespace tr::privnet
