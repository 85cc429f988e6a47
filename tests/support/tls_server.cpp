/*
 * Gives tests an HTTPS server on loopback whose certificates and replies they choose.
 * TestAuthority makes a root certificate, writes it to ca.pem and signs server identities;
 * TlsServer takes an identity and a handler. Its single thread accepts connections in turn, reads
 * and records a request head, asks the handler for a reply by path and writes it with the delays
 * set there. The record is shared with the test under a mutex, and stop_ ends the loop and the
 * pauses.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.hpp"

namespace testing_support {
namespace {

// Reports the oldest error in OpenSSL's queue for this thread. When the queue is empty, the text
// after the colon is empty too.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = {0};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

// OpenSSL objects need their own free functions. With these deleters they are also released when
// fail() throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension is freed here.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (or by itself when there is none).
Cert make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::string& common_name,
               const std::string& alt_names, bool authority, long not_before_s, long not_after_s) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number below 2^63, so its encoding needs no extra leading zero
  // byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both limits are seconds from now: a negative start lies in the past, and a negative end gives
  // an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which the "hash" and "keyid" values below are
  // computed, so the public key must be set by now.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage,
                authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier, which is there because make_cert also made
  // the issuer.
  if (issuer) add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!authority) add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  if (!alt_names.empty()) add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names);
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Cert cert;
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  // The lifetime starts three days back, so a certificate that ended an hour ago can still lie
  // wholly within it.
  keys_->cert = make_cert(keys_->key.get(), nullptr, nullptr, "Test Authority", "", true, -86400 * 3, 86400 * 30);
  dir_ = make_temp_dir();
  ca_file_ = dir_ + "/ca.pem";
  std::ofstream(ca_file_) << cert_pem(keys_->cert.get());
}

TestAuthority::~TestAuthority() {
  std::error_code ec;
  // The overload with an error code is used because a failed removal must not throw out of a
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

TlsIdentity TestAuthority::issue(const std::string& alt_names, long not_before_s, long not_after_s) const {
  Key key = new_key();
  Cert cert = make_cert(key.get(), keys_->cert.get(), keys_->key.get(), "test server", alt_names, false,
                        not_before_s, not_after_s);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

// The dates are valid, from an hour ago to a day ahead, but no authority signed it. A client that
// trusts only ca.pem therefore refuses it for its issuer and not for its age.
TlsIdentity TestAuthority::self_signed(const std::string& alt_names) {
  Key key = new_key();
  Cert cert = make_cert(key.get(), nullptr, nullptr, "test server", alt_names, false, -3600, 86400);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

ScriptedReply http_reply(int status, std::string body, const std::string& extra_headers, const std::string& phrase) {
  ScriptedReply r;
  // The head stops after the last header line, and serve_one adds the blank line. Each line in
  // extra_headers must therefore end with "\r\n". The length is taken before the body is moved
  // away.
  r.head = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers;
  r.body = std::move(body);
  return r;
}

struct TlsServer::Context {
  SSL_CTX* ssl = nullptr;
  ~Context() { SSL_CTX_free(ssl); }
};

TlsServer::TlsServer(const TlsIdentity& identity, Handler handler)
    : ctx_(std::make_unique<Context>()), handler_(std::move(handler)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  if (ctx_->ssl == nullptr) fail("SSL_CTX_new");
  // The memory BIOs read straight from the identity's strings. The context takes its own
  // references to the certificate and key, so the local ones may go when the constructor ends.
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  Cert cert(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  Key key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx_->ssl, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_->ssl, key.get()) != 1)
    fail("server identity");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("TLS test server: bind failed");
  // The port was left at 0 for the system to choose, so it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread starts last, when the context and the listening socket it uses are ready.
  thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
  stop_ = true;
  // The socket is closed only after the join; otherwise run() could poll a descriptor that is
  // closed or already reused.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TlsServer::Seen> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Sleeps in short steps so that the destructor does not have to wait out a long scripted delay.
// False means that the server is stopping and the reply should be dropped.
bool TlsServer::pause(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

void TlsServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short time-out lets the loop notice stop_ when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Connections are served one at a time, so a silent client would hold up the others and the
    // destructor's join. Two seconds limit each blocked read or write.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_one(fd);
    ::close(fd);
  }
}

void TlsServer::serve_one(int fd) {
  SSL* ssl = SSL_new(ctx_->ssl);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // the client refused the certificate, or went away
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  // Reading stops at the blank line or once 64 KiB have come in; a request body is not waited for.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto end = request.find("\r\n\r\n");
  if (end == std::string::npos) {
    SSL_free(ssl);
    return;
  }
  Seen seen;
  std::size_t pos = request.find("\r\n");
  seen.request_line = request.substr(0, pos);
  // pos rests on the line break before each header. After the last header it equals end, and with
  // no headers it does so from the start.
  while (pos < end) {
    std::size_t next = request.find("\r\n", pos + 2);
    std::string line = request.substr(pos + 2, next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.headers.emplace_back(name, value);
    }
    pos = next;
  }
  // "GET /a HTTP/1.1" gives "/a".
  std::string path = seen.request_line.substr(seen.request_line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  {
    // The request is recorded before the reply is sent, so a test that has its answer finds the
    // request in requests(). The lock ends with this block and is not held during the handler or
    // the pauses.
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  }

  // The handler runs on the server's thread, so data it shares with the test needs its own
  // locking.
  ScriptedReply reply = handler_(path);
  bool ok = pause(reply.head_delay_ms);
  std::string head = reply.head + "\r\n";
  ok = ok && SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
  if (reply.byte_delay_ms == 0) {
    // An empty body skips the write, since SSL_write should not be called with zero bytes.
    ok = ok && (reply.body.empty() || SSL_write(ssl, reply.body.data(), static_cast<int>(reply.body.size())) > 0);
  } else {
    // Each byte is written on its own after a pause, which makes a slow body. The first failed
    // write or a stop ends it.
    for (std::size_t i = 0; ok && i < reply.body.size(); ++i)
      ok = pause(reply.byte_delay_ms) && SSL_write(ssl, &reply.body[i], 1) > 0;
  }
  // The closing notice is sent only after a full reply, so a reply broken off ends without it.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace testing_support
