// One transcription-sized POST to a local https service: a new connection
// (TCP and TLS handshake) for every request, against the connection the
// client keeps between requests. On loopback the difference is the
// handshakes' own cost; over a real network each kept connection also saves
// the two round trips of the TCP and TLS 1.3 handshakes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "net/http_client.h"

namespace velmora {
namespace {

// A self-signed certificate for the address 127.0.0.1, trusted by the client
// through its CA file: verification stays on.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Certificate make_certificate() {
  Certificate made;
  made.key = EVP_EC_gen("P-256");
  made.cert = X509_new();
  X509_set_version(made.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(made.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made.cert), 86400);
  X509_set_pubkey(made.cert, made.key);
  X509_NAME* name = X509_get_subject_name(made.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(made.cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, made.cert, made.cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(made.cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(made.cert, made.key, EVP_sha256());
  return made;
}

// An HTTP/1.1 service over TLS that answers every request "ok" and keeps the
// connection open; one connection at a time, as the requests come one by one.
class TlsService {
 public:
  TlsService() {
    const Certificate certificate = make_certificate();
    m_context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m_context, certificate.cert);
    SSL_CTX_use_PrivateKey(m_context, certificate.key);
    m_ca_file = (std::filesystem::temp_directory_path() / fmt::format("velmora-bench-ca-{}.pem", getpid()));
    FILE* out = std::fopen(m_ca_file.c_str(), "w");
    PEM_write_X509(out, certificate.cert);
    std::fclose(out);
    X509_free(certificate.cert);
    EVP_PKEY_free(certificate.key);

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listen, 16) != 0)
      std::abort();
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { accept_loop(); });
  }
  ~TlsService() {
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
    SSL_CTX_free(m_context);
    std::filesystem::remove(m_ca_file);
  }

  std::string url() const { return fmt::format("https://127.0.0.1:{}/transcribe", m_port); }
  std::string ca_file() const { return m_ca_file.string(); }
  int connections() const { return m_connections.load(); }

 private:
  void accept_loop() {
    while (!m_stopping) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_connections;
      SSL* ssl = SSL_new(m_context);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  // Reads each request's head and Content-Length body, answers, until the
  // client closes.
  static void serve(SSL* ssl) {
    std::string buffer;
    char chunk[64 * 1024];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      std::size_t body = 0;
      if (const auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end)
        body = std::stoul(buffer.substr(at + 16));
      while (buffer.size() < head_end + 4 + body) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      buffer.erase(0, head_end + 4 + body);
      static constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n"
          "Connection: keep-alive\r\n\r\n{\"transcript\":\"a\"}";
      if (SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size())) <= 0) return;
    }
  }

  SSL_CTX* m_context = nullptr;
  std::filesystem::path m_ca_file;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

TlsService& service() {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) std::abort();
  static TlsService running;
  return running;
}

HttpClient make_client() {
  auto made = HttpClient::create({.user_agent = "velmora-bench/1", .ca_file = service().ca_file()});
  if (!made) std::abort();
  return std::move(*made);
}

// Five seconds of 16 kHz audio, as a dictation sends it.
const std::string& wav() {
  static const std::string bytes(44 + 2 * 16000 * 5, 'w');
  return bytes;
}

void post(benchmark::State& state, const HttpClient& client) {
  const auto reply = client.post(
      {.url = service().url(),
       .body = MultipartBody{{{"language_code", "unknown"}, {"file", wav(), "audio.wav", "audio/wav"}}}});
  if (!reply || reply->status != 200)
    state.SkipWithError(reply ? "unexpected status" : reply.error().c_str());
}

void BM_HttpsPostNewConnection(benchmark::State& state) {
  const int before = service().connections();
  for (auto _ : state) post(state, make_client());
  state.counters["connections"] = service().connections() - before;
}
BENCHMARK(BM_HttpsPostNewConnection)->Unit(benchmark::kMicrosecond);

void BM_HttpsPostKeptConnection(benchmark::State& state) {
  const HttpClient client = make_client();
  post(state, client);  // opens the connection the loop then reuses
  const int before = service().connections();
  for (auto _ : state) post(state, client);
  state.counters["connections"] = service().connections() - before;
}
BENCHMARK(BM_HttpsPostKeptConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
