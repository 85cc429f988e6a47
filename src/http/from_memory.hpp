#pragma once
// Serving requests held in memory instead of read from a socket: the bytes a
// client would send on one connection are parsed as HTTP/1 requests, each is
// answered by a router on a private io_context, and the answers come back in
// the form the server writes them. Fuzz targets and tests use it to reach a
// whole router without binding anything.
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace http {

struct MemoryAnswer {
  // The request as it reached the router; an empty method for the refusal of
  // bytes that are not a request.
  Request request;
  std::string body;   // the request's body as received
  Response response;  // as the router returned it (its body left in place)
  std::string wire;   // the bytes written to the client
  bool keep_alive = false;
};

// Reads requests from `bytes` one after another, as a connection does: each
// is answered, and reading goes on while the connection would be kept alive.
// Bytes that are not a request (a malformed head, a target that is not ASCII)
// get the server's 400 and end the exchange; so does a body that cannot be
// read, without an answer. There is no connection to take over, so a
// WebSocket handshake is refused as one that cannot be upgraded, and no
// interim "100 Continue" is written (the body is there already).
std::vector<MemoryAnswer> serve_from_memory(const Router& router, std::string_view bytes, const Peer& peer);

}  // namespace http
