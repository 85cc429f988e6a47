/*
 * Speaks HTTP/1.1 over blocking IPv4 sockets, with a new connection for each call. http_request
 * builds the request text, sends it, gathers bytes until the peer closes and hands them to
 * parse_one. The raw exchange functions send the caller's bytes untouched and return what came
 * back, which parse_responses can split with the same parser. A failed connection is reported by
 * value: status 0, empty bytes or false.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace testing_support {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a connected descriptor that the caller must close, or -1. The host has to be a dotted
// IPv4 address, since no name lookup takes place.
int connect_to(const std::string& host, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so the loop goes on from what was accepted.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
// that would end the test process.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Parses one response at the start of bytes; returns how many bytes it used, or 0 when incomplete.
std::size_t parse_one(const std::string& bytes, HttpResponse& out, bool head_only) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = bytes.substr(0, end);
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  out = HttpResponse{};
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the code sits at 9 to 11. A
  // shorter line leaves the status at 0.
  if (status_line.size() >= 12) out.status = std::stoi(status_line.substr(9, 3));
  // pos rests on the line break before the next header, hence the steps of 2. The last header has
  // no line break after it, because head was cut before the blank line, so the end of head closes
  // it.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Lower-cased names let header() and headers_named() compare exactly. Repeated headers stay
      // as separate entries in the order received.
      out.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    pos = next;
  }
  std::size_t body_start = end + 4;
  // These answers carry no body even when they state a Content-Length, as HEAD answers do. Waiting
  // for one would make them look incomplete.
  if (head_only || out.status == 101 || out.status == 204 || out.status == 304) return body_start;
  if (auto len = out.header("content-length")) {
    std::size_t n = std::stoul(*len);
    // A body cut short counts as incomplete, but out keeps the status and headers parsed so far.
    if (bytes.size() < body_start + n) return 0;
    out.body = bytes.substr(body_start, n);
    return body_start + n;
  }
  if (auto te = out.header("transfer-encoding"); te && lower(*te) == "chunked") {
    std::size_t p = body_start;
    std::string body;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line is read as hexadecimal 5, five bytes are
    // appended and p moves on by 7, past their line break. The zero chunk then takes its closing
    // line break, and 15 bytes are used in all.
    for (;;) {
      auto line_end = bytes.find("\r\n", p);
      if (line_end == std::string::npos) return 0;
      std::size_t n = std::stoul(bytes.substr(p, line_end - p), nullptr, 16);
      p = line_end + 2;
      if (n == 0) {
        if (bytes.size() < p + 2) return 0;
        out.body = body;
        return p + 2;
      }
      if (bytes.size() < p + n + 2) return 0;
      body += bytes.substr(p, n);
      p += n + 2;
    }
  }
  // With no stated length the body runs to the end of the bytes, so the result is complete only
  // once the peer has closed.
  out.body = bytes.substr(body_start);
  return bytes.size();
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

RawResult raw_exchange_from(unsigned short port, const std::string& bytes, int timeout_ms, bool stop_after_head) {
  RawResult out;
  int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  out.local_port = ntohs(local.sin_port);
  // The result is not checked: the answer is read even when the peer stopped taking bytes early.
  send_all(fd, bytes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // The remaining time is worked out anew each round, so a peer that trickles bytes cannot
    // stretch the exchange beyond timeout_ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (stop_after_head && out.bytes.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms) {
  return raw_exchange_from(port, bytes, timeout_ms).bytes;
}

// Peels responses off the front one after another. It stops at the first incomplete one, whose
// bytes are dropped from the result.
std::vector<HttpResponse> parse_responses(const std::string& bytes, bool heads_only) {
  std::vector<HttpResponse> out;
  std::string rest = bytes;
  while (!rest.empty()) {
    HttpResponse r;
    std::size_t used = parse_one(rest, r, heads_only);
    if (used == 0) break;
    out.push_back(r);
    rest.erase(0, used);
  }
  return out;
}

HttpResponse http_request(const std::string& host, unsigned short port, const HttpRequest& request) {
  HttpResponse out;
  int fd = connect_to(host, port);
  if (fd < 0) return out;
  std::string wire = request.method + " " + request.target + " HTTP/1.1\r\nhost: " + host + ":" +
                     std::to_string(port) + "\r\n";
  // The read loop below ends when the peer closes, so "connection: close" is the default. A caller
  // that sends its own connection header, in whatever letter case, replaces it.
  bool has_connection = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& h) { return lower(h.first) == "connection"; });
  if (!has_connection) wire += "connection: close\r\n";
  for (const auto& [k, v] : request.headers) wire += k + ": " + v + "\r\n";
  // A POST with an empty body still sends "content-length: 0", while a GET without a body sends no
  // length.
  if (request.content_length && (!request.body.empty() || request.method == "POST"))
    wire += "content-length: " + std::to_string(request.body.size()) + "\r\n";
  wire += "\r\n" + request.body;
  if (!send_all(fd, wire)) {
    ::close(fd);
    return out;
  }
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds start again with each read, so they limit silence and not the whole
    // exchange.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // For an incomplete answer the fields filled so far are returned, and the status stays 0 when no
  // full header block arrived.
  parse_one(got, out, request.method == "HEAD");
  return out;
}

HttpResponse http_get(unsigned short port, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return http_request("127.0.0.1", port, r);
}

HttpResponse http_call(unsigned short port, const std::string& method, const std::string& target,
                       HeaderList headers, std::string body) {
  HttpRequest r;
  r.method = method;
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return http_request("127.0.0.1", port, r);
}

bool can_connect(const std::string& host, unsigned short port) {
  int fd = connect_to(host, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace testing_support
