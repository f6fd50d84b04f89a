// The token key in a real Secret Service: the unlocked keyring of a private
// session (scripts/with-x11 with WITH_X11_KEYRING=1), fresh for each run; and
// a service on a bus of the test's own that never answers, as a keyring
// behind its unlock prompt looks from here.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings/token_protector.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using Status = TokenKeyStore::Status;

TEST(SecretServiceKeyStore, TheFirstSealMakesAKeyThatTheNextRunFinds) {
  testing::TempDir temp;
  const auto key_path = temp.path() / "com.velmora.app.token-key";
  const auto keyring = make_secret_service_key_store();
  ASSERT_EQ(keyring->lookup({}).status, Status::Absent) << keyring->lookup({}).detail;

  const auto first = make_keyring_token_protector(keyring, make_file_key_store(key_path));
  const auto sealed = first->protect("refresh-secret");
  ASSERT_TRUE(sealed) << sealed.error();
  first->stop_key_lookups();

  const auto kept = keyring->lookup({});
  ASSERT_EQ(kept.status, Status::Found) << kept.detail;
  EXPECT_FALSE(std::filesystem::exists(key_path)) << "a keyring that answers keeps the key";
  EXPECT_EQ(*make_aes_gcm_protector({kept.key})->unprotect(*sealed), "refresh-secret");

  const auto next =
      make_keyring_token_protector(make_secret_service_key_store(), make_file_key_store(key_path));
  const auto opened = next->open(*sealed);
  EXPECT_EQ(opened.outcome, TokenProtector::Opening::Outcome::Opened) << opened.reason;
  EXPECT_EQ(opened.plain, "refresh-secret");
}

// Owns the Secret Service's name on a private bus and swallows every call.
class UnansweringService {
 public:
  UnansweringService() : m_bus(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    g_test_dbus_up(m_bus);  // the process's session bus from here on
    GError* error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(m_bus),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(m_connection, swallow_calls, &m_calls, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~UnansweringService() {
    if (m_connection) {
      g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
      g_object_unref(m_connection);
    }
    g_test_dbus_down(m_bus);
    g_object_unref(m_bus);
  }
  UnansweringService(const UnansweringService&) = delete;
  UnansweringService& operator=(const UnansweringService&) = delete;

  // Waits until a call has come (and been swallowed); whether one did.
  bool wait_for_call() const {
    for (int i = 0; i < 2000 && m_calls.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_calls.load() > 0;
  }

 private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer calls) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      ++*static_cast<std::atomic<int>*>(calls);
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GTestDBus* m_bus;
  GDBusConnection* m_connection = nullptr;
  std::atomic<int> m_calls{0};
};

TEST(UnansweringSecretService, AskedToStopTheCallLetsGo) {
  UnansweringService service;
  const auto keyring = make_secret_service_key_store();

  // The store on its own: the stop cancels the call (rather than the bus's
  // own timeout ending it).
  TokenKeyStore::Lookup answer;
  std::jthread asking([&](std::stop_token stop) { answer = keyring->lookup(stop); });
  ASSERT_TRUE(service.wait_for_call()) << "the store never asked the service";
  asking.request_stop();
  asking.join();
  EXPECT_EQ(answer.status, Status::NoAnswer);
  EXPECT_NE(answer.detail.find("cancel"), std::string::npos) << answer.detail;

  // Through the protector: not known yet at the limit, and no key made; the
  // question left open ends at shutdown.
  testing::TempDir temp;
  const auto key_path = temp.path() / "com.velmora.app.token-key";
  const auto protector = make_keyring_token_protector(
      keyring, make_file_key_store(key_path), {std::chrono::milliseconds(200), std::chrono::seconds(60)});
  const auto sealed = protector->protect("refresh-secret");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("not known yet"), std::string::npos) << sealed.error();
  EXPECT_FALSE(std::filesystem::exists(key_path));
  protector->stop_key_lookups();
}

// A session whose bus could start a Secret Service but runs none: the store
// says there is no keyring, and starts none (a keyring daemon started so asks
// for a new keyring's password and takes the keyboard meanwhile).
TEST(ActivatableSecretService, NoneIsStartedWhenNoneRuns) {
  testing::TempDir temp;
  const auto started = temp.path() / "started";
  const auto services = temp.path() / "services";
  std::filesystem::create_directories(services);
  const auto program = temp.path() / "fake-keyring";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\ntouch '" << started.string() << "'\nsleep 30\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  {
    std::ofstream service(services / "org.freedesktop.secrets.service");
    service << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << program.string() << "\n";
  }
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_add_service_dir(bus, services.c_str());
  g_test_dbus_up(bus);  // the process's session bus from here on

  const auto answer = make_secret_service_key_store()->lookup({});
  EXPECT_EQ(answer.status, Status::Unavailable) << answer.detail;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(started)) << "the bus was asked to start a keyring";

  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace velmora
