#pragma once
// A small blocking HTTP/1.1 client over loopback for tests.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> headers_named(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;  // send Content-Length for the body
};

// Sends one request on a new connection and reads the answer (status 0 on failure).
HttpResponse http_request(const std::string& host, unsigned short port, const HttpRequest& request);
HttpResponse http_get(unsigned short port, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {});

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One request to 127.0.0.1:port.
HttpResponse http_call(unsigned short port, const std::string& method, const std::string& target,
                       HeaderList headers = {}, std::string body = {});

// Sends raw bytes, then reads until the peer closes or the time-out passes
// (or, with stop_after_head, until the first header block has arrived).
struct RawResult {
  std::string bytes;
  unsigned short local_port = 0;  // the client's own port
};
RawResult raw_exchange_from(unsigned short port, const std::string& bytes, int timeout_ms = 2000,
                            bool stop_after_head = false);
std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms = 2000);

// Parses every response in a byte stream (keep-alive tests); HEAD answers need heads_only.
std::vector<HttpResponse> parse_responses(const std::string& bytes, bool heads_only = false);

// True when a TCP connection to host:port succeeds.
bool can_connect(const std::string& host, unsigned short port);

}  // namespace testing_support
