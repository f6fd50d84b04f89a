#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "settings/token_protector.h"

namespace velmora {
namespace {

template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
};

// Runs `call` on a thread of its own and waits at most `timeout`. A keyring that
// waits for an unlock prompt may never return: its thread is left to finish on
// its own and owns everything it touches.
template <typename T, typename Call>
std::optional<T> call_with_timeout(Call call, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending<T>>();
  std::thread([pending, call = std::move(call)]() mutable {
    std::optional<T> value;
    try {
      value = call();
    } catch (...) {
    }
    std::lock_guard lock(pending->mutex);
    pending->value = std::move(value);
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  pending->done.wait_for(lock, timeout, [&] { return pending->value.has_value(); });
  return pending->value;
}

}  // namespace

std::unique_ptr<TokenProtector> resolve_token_protector(std::shared_ptr<TokenKeyStore> keyring,
                                                        std::shared_ptr<TokenKeyStore> key_file,
                                                        std::chrono::milliseconds timeout) {
  using Status = TokenKeyStore::Status;
  const auto ring = call_with_timeout<TokenKeyStore::Lookup>([keyring] { return keyring->lookup(); }, timeout)
                        .value_or(TokenKeyStore::Lookup{Status::Unavailable, {}, "did not answer in time"});
  const auto file = key_file->lookup();

  std::vector<TokenKey> keys;
  if (ring.status == Status::Found) keys.push_back(ring.key);
  if (file.status == Status::Found && (keys.empty() || keys.front() != file.key)) keys.push_back(file.key);
  if (!keys.empty()) return make_aes_gcm_protector(std::move(keys));

  // No key anywhere that answered: this user has none yet.
  auto key = generate_token_key();
  if (!key) return make_unavailable_protector(key.error());
  std::string keyring_failure = ring.detail;
  if (ring.status == Status::Absent) {
    const auto stored = call_with_timeout<Result<void>>([keyring, k = *key] { return keyring->store(k); }, timeout)
                            .value_or(Result<void>(fail("did not answer in time")));
    if (stored) return make_aes_gcm_protector({*key});
    keyring_failure = stored.error();
  }
  if (file.status == Status::Absent) {
    if (auto stored = key_file->store(*key); stored) {
      log_info("{} unavailable ({}); the token key is kept in the {}", keyring->name(), keyring_failure,
               key_file->name());
      return make_aes_gcm_protector({*key});
    } else {
      log_error("Cannot keep a token key in the {}: {}", key_file->name(), stored.error());
      return make_unavailable_protector(fmt::format("no place to keep the token key: {}", stored.error()));
    }
  }
  log_error("Cannot keep a token key: {}: {}; {}: {}", keyring->name(), keyring_failure, key_file->name(),
            file.detail);
  return make_unavailable_protector("no place to keep the token key");
}

}  // namespace velmora
