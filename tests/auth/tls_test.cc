// The token request checks the endpoint's certificate: a server whose
// certificate no trusted authority signed never sees the secrets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "auth/google_signin.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Writes a fresh self-signed certificate for 127.0.0.1 and its key.
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, because the field counts from zero.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity starts a minute in the past, so a clock slightly behind still finds the
  // certificate already valid. It ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Using the subject name as the issuer makes the certificate signed by its own key. No trusted
  // authority vouches for it.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* cert_file = std::fopen(cert_path.c_str(), "w");
  FILE* key_file = std::fopen(key_path.c_str(), "w");
  ASSERT_TRUE(cert_file && key_file);
  PEM_write_X509(cert_file, cert);
  PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(cert_file);
  std::fclose(key_file);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TokenRequest, RefusesAnUnverifiedCertificate) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-auth-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_self_signed(dir / "cert.pem", dir / "key.pem");

  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> requests{0};
  server.Post("/token", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content(R"({"id_token":"a.b.c","refresh_token":"r"})", "application/json");
  });
  // Binding to any port lets the system pick a free one on the loopback address. The token
  // endpoint is then built from that port.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  GoogleOAuthConfig config;
  config.client_id = "client";
  config.client_secret = "secret";
  config.token_endpoint = fmt::format("https://127.0.0.1:{}/token", port);
  const auto reply = exchange_at_token_endpoint(config, "grant_type=authorization_code&code=x", 5s);

  // The server is stopped and its thread joined before any assertion. An ASSERT returning early
  // would otherwise destroy a joinable std::thread, which terminates the process.
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("token request: ", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
  // The handler never ran, so the form holding the client secret and code never reached the
  // untrusted server.
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace velmora
