// Finding the token key when a token is first sealed or opened, and making one
// only when both stores have said that they hold none.
#include <optional>

#include "base/log.h"
#include "base/mutex.h"
#include "base/service_thread.h"
#include "settings/token_protector.h"

namespace velmora {
namespace {

using Status = TokenKeyStore::Status;
using Outcome = TokenProtector::Opening::Outcome;
using Clock = std::chrono::steady_clock;

bool has_answered(Status status) { return status != Status::NoAnswer; }
// An answer that settles what the store holds.
bool holds_or_not(Status status) { return status == Status::Found || status == Status::Absent; }

class KeyringTokenProtector final : public TokenProtector {
 public:
  KeyringTokenProtector(std::shared_ptr<TokenKeyStore> keyring, std::shared_ptr<TokenKeyStore> key_file,
                        KeyringLimits limits)
      : m_keyring(std::move(keyring)), m_key_file(std::move(key_file)), m_limits(limits) {}
  ~KeyringTokenProtector() override { stop_key_lookups(); }
  KeyringTokenProtector(const KeyringTokenProtector&) = delete;
  KeyringTokenProtector& operator=(const KeyringTokenProtector&) = delete;

  Result<std::string> protect(std::string_view plain) override {
    MutexLock need(m_need);
    if (!m_sealer) find_keys(/*may_make_one=*/true);
    if (!m_sealer) return fail("cannot protect tokens: {}", m_missing);
    return m_sealer->protect(plain);
  }

  Result<std::string> unprotect(std::string_view sealed) override {
    auto opening = open(sealed);
    if (opening.outcome == Outcome::Opened) return std::move(opening.plain);
    if (opening.outcome == Outcome::KeyNotKnownYet)
      return fail("cannot read protected tokens: {}", opening.reason);
    return fail("protected token cannot be opened with this user's key");
  }

  Opening open(std::string_view sealed) override {
    MutexLock need(m_need);
    if (auto known = open_with_known_keys(sealed)) return std::move(*known);
    find_keys(/*may_make_one=*/false);
    if (auto known = open_with_known_keys(sealed)) return std::move(*known);
    return {Outcome::KeyNotKnownYet, {}, m_missing};
  }

  void stop_key_lookups() override {
    std::unique_ptr<ServiceThread> thread;
    {
      MutexLock lock(m_mutex);
      m_stopped = true;
      thread = std::move(m_thread);
      m_answered.notify_all();
    }
    m_stop.request_stop();
    thread.reset();  // joins: the call it ran was cancelled just now
  }

 private:
  // Nothing when the keys known so far cannot decide: the store that has not
  // answered may hold the one that opens it.
  std::optional<Opening> open_with_known_keys(std::string_view sealed) REQUIRES(m_need) {
    if (m_sealer) {
      if (auto plain = m_sealer->unprotect(sealed)) return Opening{Outcome::Opened, std::move(*plain), {}};
    }
    if (holds_or_not(keyring_status()) && holds_or_not(m_file.status))
      return Opening{Outcome::Unopenable, {}, {}};
    return std::nullopt;
  }

  Status keyring_status() {
    MutexLock lock(m_mutex);
    return m_ring.status;
  }

  // Asks the stores that have not answered yet and takes the keys they hold.
  // To seal, and with no key anywhere, makes one.
  void find_keys(bool may_make_one) REQUIRES(m_need) {
    const TokenKeyStore::Lookup ring = ask_keyring();
    if (!has_answered(m_file.status)) m_file = m_key_file->lookup({});
    adopt_keys(ring);
    if (!holds_or_not(ring.status))
      m_missing = fmt::format("the token key is not known yet: {}: {}", m_keyring->name(), ring.detail);
    else if (!holds_or_not(m_file.status))
      m_missing = fmt::format("the token key is not known yet: {}: {}", m_key_file->name(), m_file.detail);
    else
      m_missing = "no token key yet";
    if (!m_sealer && may_make_one && has_answered(ring.status) && has_answered(m_file.status)) make_key(ring);
  }

  void adopt_keys(const TokenKeyStore::Lookup& ring) REQUIRES(m_need) {
    std::vector<TokenKey> keys;
    if (ring.status == Status::Found) keys.push_back(ring.key);
    if (m_file.status == Status::Found && (keys.empty() || keys.front() != m_file.key))
      keys.push_back(m_file.key);
    if (keys.size() > m_key_count) {
      m_key_count = keys.size();
      m_sealer = make_aes_gcm_protector(std::move(keys));
    }
  }

  // Both stores answered and neither holds a key: this user has none yet.
  void make_key(const TokenKeyStore::Lookup& ring) REQUIRES(m_need) {
    if (store_in_flight()) {
      m_missing =
          fmt::format("the token key is not known yet: the {} is still storing one", m_keyring->name());
      return;
    }
    auto key = generate_token_key();
    if (!key) {
      m_missing = key.error();
      return;
    }
    std::string keyring_failure = ring.detail;
    if (ring.status == Status::Absent) {
      const auto stored = store_in_keyring(*key);
      if (stored && *stored) return adopt_keys({Status::Found, *key, {}});
      // A store that did not answer in time goes on; should it land, the
      // keyring holds the same key as the file below.
      keyring_failure = stored ? stored->error() : "did not answer in time";
    }
    if (m_file.status != Status::Absent) {
      m_missing = fmt::format("no place to keep the token key: {}: {}", m_keyring->name(), keyring_failure);
      log_error("Cannot keep a token key: {}: {}; {}: {}", m_keyring->name(), keyring_failure,
                m_key_file->name(), m_file.detail);
      return;
    }
    if (auto stored = m_key_file->store(*key, {}); !stored) {
      m_missing = fmt::format("no place to keep the token key: {}", stored.error());
      log_error("Cannot keep a token key in the {}: {}", m_key_file->name(), stored.error());
      return;
    }
    log_info("{} unavailable ({}); the token key is kept in the {}", m_keyring->name(), keyring_failure,
             m_key_file->name());
    m_file = {Status::Found, *key, {}};
    adopt_keys({Status::NoAnswer, {}, {}});
  }

  // The keyring's answer, waiting at most the limit for it. An answer that
  // settles the question is kept for the run; a question still open from an
  // earlier need is waited on, not asked again.
  TokenKeyStore::Lookup ask_keyring() {
    MutexLock lock(m_mutex);
    if (has_answered(m_ring.status)) return m_ring;
    if (m_stopped) return {Status::NoAnswer, {}, "velmora is shutting down"};
    if (Clock::now() < m_quiet_until) return m_ring;
    if (!m_lookup_in_flight) {
      if (auto started = start_thread(); !started) return {Status::NoAnswer, {}, started.error()};
      m_lookup_in_flight = true;
      m_thread->post(unretained(this, [this] {
        auto answer = m_keyring->lookup(m_stop.get_token());
        MutexLock done(m_mutex);
        m_ring = std::move(answer);
        m_lookup_in_flight = false;
        m_answered.notify_all();
      }));
    }
    m_answered.wait_for(lock, m_limits.answer_within,
                        [&]() REQUIRES(m_mutex) { return !m_lookup_in_flight || m_stopped; });
    if (m_lookup_in_flight) m_ring.detail = "did not answer in time";
    if (!has_answered(m_ring.status)) m_quiet_until = Clock::now() + m_limits.retry_after;
    return m_ring;
  }

  // Nothing when the keyring has not answered within the limit.
  std::optional<Result<void>> store_in_keyring(const TokenKey& key) {
    MutexLock lock(m_mutex);
    if (m_stopped) return Result<void>(fail("velmora is shutting down"));
    if (auto started = start_thread(); !started) return started;
    m_store_in_flight = true;
    m_store_outcome.reset();
    m_thread->post(unretained(this, [this, key] {
      auto stored = m_keyring->store(key, m_stop.get_token());
      MutexLock done(m_mutex);
      if (stored) m_ring = {Status::Found, key, {}};
      m_store_outcome = std::move(stored);
      m_store_in_flight = false;
      m_answered.notify_all();
    }));
    m_answered.wait_for(lock, m_limits.answer_within,
                        [&]() REQUIRES(m_mutex) { return !m_store_in_flight || m_stopped; });
    return m_store_outcome;
  }

  bool store_in_flight() {
    MutexLock lock(m_mutex);
    return m_store_in_flight;
  }

  Result<void> start_thread() REQUIRES(m_mutex) {
    if (m_thread) return success();
    VELMORA_ASSIGN_OR_RETURN(auto started, ServiceThread::start("velmora-keyring"));
    m_thread = std::move(started);
    return success();
  }

  const std::shared_ptr<TokenKeyStore> m_keyring;
  const std::shared_ptr<TokenKeyStore> m_key_file;
  const KeyringLimits m_limits;

  // One need at a time; what follows is the needs' own.
  Mutex m_need ACQUIRED_BEFORE(m_mutex);
  TokenKeyStore::Lookup m_file GUARDED_BY(m_need);              // kept once answered
  std::unique_ptr<TokenProtector> m_sealer GUARDED_BY(m_need);  // over every key found so far
  std::size_t m_key_count GUARDED_BY(m_need) = 0;
  std::string m_missing GUARDED_BY(m_need) = "no token key yet";  // why a key may still be missing

  // Shared with the keyring thread.
  Mutex m_mutex;
  ConditionVariable m_answered;
  TokenKeyStore::Lookup m_ring GUARDED_BY(m_mutex){Status::NoAnswer, {}, "not asked yet"};
  bool m_lookup_in_flight GUARDED_BY(m_mutex) = false;
  bool m_store_in_flight GUARDED_BY(m_mutex) = false;
  std::optional<Result<void>> m_store_outcome GUARDED_BY(m_mutex);
  Clock::time_point m_quiet_until GUARDED_BY(m_mutex){};
  bool m_stopped GUARDED_BY(m_mutex) = false;
  std::stop_source m_stop;
  // Last: its tasks use everything above.
  std::unique_ptr<ServiceThread> m_thread GUARDED_BY(m_mutex);
};

}  // namespace

std::shared_ptr<TokenProtector> make_keyring_token_protector(std::shared_ptr<TokenKeyStore> keyring,
                                                             std::shared_ptr<TokenKeyStore> key_file,
                                                             KeyringLimits limits) {
  return std::make_shared<KeyringTokenProtector>(std::move(keyring), std::move(key_file), limits);
}

}  // namespace velmora
