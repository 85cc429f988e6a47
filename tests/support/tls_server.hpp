#pragma once
// HTTPS on loopback for tests: a private certificate authority made at run
// time, and a small server that answers each request from a script.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A certificate and its private key, in PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority of the test's own; its certificate is written to a
// temporary file that a client can trust.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& ca_file() const { return ca_file_; }

  // A server certificate for the subject alternative names ("IP:127.0.0.1",
  // "DNS:localhost", ...), valid from now + not_before_s to now + not_after_s.
  TlsIdentity issue(const std::string& alt_names, long not_before_s = -3600, long not_after_s = 86400) const;
  // A certificate that vouches for itself only.
  static TlsIdentity self_signed(const std::string& alt_names);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string dir_;
  std::string ca_file_;
};

// One answer, written as scripted: an optional pause, the head, then the body
// at once or byte by byte with a pause before each.
struct ScriptedReply {
  std::string head;  // status line and header lines, each ended by CRLF, without the blank line
  std::string body;
  int head_delay_ms = 0;
  int byte_delay_ms = 0;
};

// "HTTP/1.1 {status} {phrase}" with Content-Length, Connection: close and the extra header lines.
ScriptedReply http_reply(int status, std::string body, const std::string& extra_headers = "",
                         const std::string& phrase = "Reply");

// Serves HTTPS on 127.0.0.1 (an ephemeral port), one connection at a time,
// one request per connection.
class TlsServer {
 public:
  using Handler = std::function<ScriptedReply(const std::string& path)>;
  struct Seen {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  };

  TlsServer(const TlsIdentity& identity, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<Seen> requests() const;

 private:
  void run();
  void serve_one(int fd);
  bool pause(int ms) const;

  struct Context;
  std::unique_ptr<Context> ctx_;
  Handler handler_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace testing_support
