// The PulseAudio capture backend. Each call opens its own connection with a
// threaded main loop; a stream keeps its connection, and the loop's thread is
// the one that runs the stream's callbacks. Waits for the server are bounded.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "audio/capture_backend.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientName = "velmora";
constexpr const char* kStreamName = "Dictation";

// A threaded main loop and its lock, which the loop's thread holds while it
// runs a callback and any other thread takes to call into the library.
class CAPABILITY("mutex") MainLoop {
 public:
  pa_threaded_mainloop* handle = nullptr;

  void lock() ACQUIRE() { pa_threaded_mainloop_lock(handle); }
  void unlock() RELEASE() { pa_threaded_mainloop_unlock(handle); }
  // In a callback of the loop: the library took the lock before calling it.
  void held_by_callback() const ASSERT_CAPABILITY(this) {}
};

class SCOPED_CAPABILITY LoopLock {
 public:
  explicit LoopLock(MainLoop& loop) ACQUIRE(loop) : m_loop(loop) { m_loop.lock(); }
  ~LoopLock() RELEASE() { m_loop.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  MainLoop& m_loop;
};

std::string pulse_error(int code) { return pa_strerror(code); }

// One connection to the server. Callbacks of the loop thread record what they
// learn under m_lock and wake the waiter; the waiter never holds m_lock while
// taking the loop's lock, which the callbacks run under.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> connect(std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseConnection> conn(new PulseConnection(timeout));
    conn->m_loop.handle = pa_threaded_mainloop_new();
    if (!conn->m_loop.handle) return fail("Cannot create the sound server main loop");
    conn->m_context = pa_context_new(pa_threaded_mainloop_get_api(conn->m_loop.handle), kClientName);
    if (!conn->m_context) return fail("Cannot create a sound server context");
    pa_context_set_state_callback(conn->m_context, &PulseConnection::on_context_state, conn.get());
    if (pa_context_connect(conn->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("Cannot connect to the sound server: {}", pulse_error(pa_context_errno(conn->m_context)));
    }
    if (pa_threaded_mainloop_start(conn->m_loop.handle) < 0)
      return fail("Cannot start the sound server main loop");
    conn->m_running = true;

    {
      MutexLock guard(conn->m_lock);
      const bool settled = conn->m_changed.wait_for(guard, timeout, [&]() REQUIRES(conn->m_lock) {
        return conn->m_context_state == PA_CONTEXT_READY || conn->m_failed;
      });
      if (!settled) return fail("The sound server did not answer in time");
      if (conn->m_failed) return fail("Cannot connect to the sound server: {}", pulse_error(conn->m_error));
    }
    return conn;
  }

  ~PulseConnection() {
    if (m_context) {
      if (m_running) {
        LoopLock lock(m_loop);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
      } else {
        pa_context_unref(m_context);
      }
    }
    if (m_loop.handle) {
      if (m_running) pa_threaded_mainloop_stop(m_loop.handle);
      pa_threaded_mainloop_free(m_loop.handle);
    }
  }

  MainLoop& loop() RETURN_CAPABILITY(m_loop) { return m_loop; }
  pa_context* context() const { return m_context; }
  // What update() and await() hold while they run the caller's function.
  Mutex& mutex() RETURN_CAPABILITY(m_lock) { return m_lock; }

  // For callbacks on the loop thread: change what a waiter looks at. A
  // `change` that touches members guarded by mutex() says it REQUIRES it; the
  // analysis cannot match that to the lock taken here.
  template <typename Change>
  void update(Change change) NO_THREAD_SAFETY_ANALYSIS {
    {
      MutexLock guard(m_lock);
      change();
    }
    m_changed.notify_all();
  }

  // Waits until `done` holds (read under m_lock), the connection fails, or
  // the time runs out (`limit`, else the connection's own). `done` may also
  // report an error through `error`.
  Result<void> await(const std::function<bool()>& done,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    MutexLock guard(m_lock);
    const bool settled = m_changed.wait_for(guard, limit.value_or(m_timeout),
                                            [&]() REQUIRES(m_lock) { return done() || m_failed; });
    if (!settled) return fail("The sound server did not answer in time");
    if (!done()) return fail("Lost the connection to the sound server: {}", pulse_error(m_error));
    return success();
  }

  // Ends an operation that a wait gave up on, so its callback never runs.
  void finish(pa_operation* operation) {
    if (!operation) return;
    LoopLock lock(m_loop);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }

  std::chrono::milliseconds timeout() const { return m_timeout; }

 private:
  explicit PulseConnection(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    const int error = pa_context_errno(context);
    self->update([&]() REQUIRES(self->m_lock) {
      self->m_context_state = state;
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        self->m_failed = true;
        self->m_error = error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error;
      }
    });
  }

  std::chrono::milliseconds m_timeout;
  MainLoop m_loop ACQUIRED_BEFORE(m_lock);
  pa_context* m_context = nullptr;
  bool m_running = false;

  Mutex m_lock;
  ConditionVariable m_changed;
  pa_context_state_t m_context_state GUARDED_BY(m_lock) = PA_CONTEXT_UNCONNECTED;
  bool m_failed GUARDED_BY(m_lock) = false;
  int m_error GUARDED_BY(m_lock) = PA_OK;
};

struct SourceEntry {
  std::string id;
  std::optional<std::string> name;
  bool is_monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

SourceEntry entry_from(const pa_source_info& info) {
  SourceEntry entry;
  entry.id = info.name ? info.name : "";
  if (info.description && *info.description && is_valid_utf8(info.description)) entry.name = info.description;
  entry.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  entry.spec = info.sample_spec;
  entry.map = info.channel_map;
  return entry;
}

// The answer to one source query, filled on the loop thread under the
// connection's mutex (update()) and read through await(); once finish() has
// ended the operation, no callback can come and the reader needs no lock. Not
// annotated: the analysis cannot see that end.
struct SourceQuery {
  explicit SourceQuery(PulseConnection* connection) : conn(connection) {}

  PulseConnection* conn;
  std::vector<SourceEntry> sources;
  bool done = false;
  int error = PA_OK;

  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<SourceQuery*>(userdata);
    const int error = eol < 0 ? pa_context_errno(context) : PA_OK;
    self->conn->update([&] {
      if (eol < 0) {
        self->error = error == PA_OK ? PA_ERR_UNKNOWN : error;
        self->done = true;
      } else if (eol > 0) {
        self->done = true;
      } else if (info) {
        self->sources.push_back(entry_from(*info));
      }
    });
  }
};

Result<SourceEntry> query_source(PulseConnection& conn, const std::string& id) {
  SourceQuery query(&conn);
  pa_operation* operation;
  {
    LoopLock lock(conn.loop());
    operation =
        pa_context_get_source_info_by_name(conn.context(), id.c_str(), &SourceQuery::on_source, &query);
    if (!operation) return fail("{}", pulse_error(pa_context_errno(conn.context())));
  }
  auto waited = conn.await([&] { return query.done; });
  conn.finish(operation);
  if (!waited) return std::move(waited).take_error();
  if (query.error != PA_OK) return fail("{}", pulse_error(query.error));
  if (query.sources.empty()) return fail("{}", pulse_error(PA_ERR_NOENTITY));
  return query.sources.front();
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> conn, std::string source, const PulseOptions& options,
              StreamCallbacks callbacks)
      : m_conn(std::move(conn)),
        m_source(std::move(source)),
        m_fragment(options.fragment),
        m_idle_fragment(options.idle_fragment),
        m_callbacks(std::move(callbacks)) {}

  Result<void> build(const pa_sample_spec& spec, const pa_channel_map& map) {
    LoopLock lock(m_conn->loop());
    m_spec = spec;
    m_stream = pa_stream_new(m_conn->context(), kStreamName, &m_spec, &map);
    if (!m_stream)
      return fail("Cannot create the input stream: {}", pulse_error(pa_context_errno(m_conn->context())));
    pa_stream_set_state_callback(m_stream, &PulseStream::on_state, this);
    pa_stream_set_read_callback(m_stream, &PulseStream::on_read, this);
    return success();
  }

  ~PulseStream() override {
    if (m_stream) {
      LoopLock lock(m_conn->loop());
      pa_stream_set_state_callback(m_stream, nullptr, nullptr);
      pa_stream_set_read_callback(m_stream, nullptr, nullptr);
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
    }
    // m_conn goes next: stopping its loop joins the thread that ran the callbacks.
  }

  Result<void> set_small_buffers(bool small) override {
    LoopLock lock(m_conn->loop());
    if (small == m_small) return success();
    m_small = small;
    const pa_buffer_attr attr = buffer_attr(small ? m_fragment : m_idle_fragment);
    pa_operation* operation = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr);
    if (!operation) return fail("{}", pulse_error(pa_context_errno(m_conn->context())));
    pa_operation_unref(operation);
    return success();
  }

  std::optional<std::uint64_t> position_now() override {
    const bool current = refresh_timing();
    LoopLock lock(m_conn->loop());
    if (m_delivered == 0) return 0;
    const auto samples_in = [&](pa_usec_t usec) {
      return static_cast<std::int64_t>(pa_usec_to_bytes(usec, &m_spec) / sizeof(float));
    };
    // The server's measure of what is on its way, from its account of the
    // stream just asked for; negative for a virtual device that renders ahead
    // and has delivered audio of this instant already. It can be large:
    // pipewire-pulse hands a record stream its audio once a whole buffer of
    // it is there, so up to one waits in the server. A measure from an older
    // account counts time as recorded that may not be (a device that delivers
    // in blocks, as at a stream's start), so then it is taken as no more than
    // the device recorded since the last buffer came: it must not cut the
    // first words after a press.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_last_delivery);
    const std::int64_t most = samples_in(static_cast<pa_usec_t>(std::max<std::int64_t>(since.count(), 0)));
    std::int64_t on_its_way = most;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &latency, &negative) == 0) {
      const std::int64_t measured = negative ? -samples_in(latency) : samples_in(latency);
      on_its_way = current ? measured : std::min(measured, most);
    }
    const std::int64_t position = static_cast<std::int64_t>(m_delivered) + on_its_way;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0));
  }

  Result<void> start() override {
    {
      LoopLock lock(m_conn->loop());
      const pa_buffer_attr attr = buffer_attr(m_idle_fragment);
      // Pinned to the device it was opened for: a later change of the default
      // device does not move it, and a device that goes away ends it. Timing
      // kept current by the library, for position_now().
      const auto flags = static_cast<pa_stream_flags_t>(
          PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
      if (pa_stream_connect_record(m_stream, m_source.c_str(), &attr, flags) < 0) {
        return fail("Cannot start the input stream: {}", pulse_error(pa_context_errno(m_conn->context())));
      }
    }
    int error = PA_OK;
    auto waited = m_conn->await([&]() REQUIRES(m_conn->mutex()) {
      if (m_state == PA_STREAM_FAILED || m_state == PA_STREAM_TERMINATED) error = m_error;
      return m_state == PA_STREAM_READY || error != PA_OK;
    });
    if (!waited) return waited;
    if (error != PA_OK) return fail("Cannot start the input stream: {}", pulse_error(error));
    return success();
  }

 private:
  // Asks the server for its account of the stream (what it has recorded and
  // handed over) and waits a little for it; false when none came.
  bool refresh_timing() {
    static constexpr std::chrono::milliseconds kTimingWait{100};
    std::uint64_t answered = 0;
    {
      MutexLock guard(m_conn->mutex());
      answered = m_timing_answers;
    }
    pa_operation* operation = nullptr;
    {
      LoopLock lock(m_conn->loop());
      operation = pa_stream_update_timing_info(m_stream, &PulseStream::on_timing, this);
    }
    if (!operation) return false;
    // An update given up on is cancelled and never answers: the next answer is this one's.
    bool updated = false;
    auto waited = m_conn->await(
        [&]() REQUIRES(m_conn->mutex()) {
          updated = m_timing_updated;
          return m_timing_answers > answered;
        },
        kTimingWait);
    m_conn->finish(operation);
    return waited.ok() && updated;
  }

  static void on_timing(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->m_conn->update([&]() REQUIRES(self->m_conn->mutex()) {
      ++self->m_timing_answers;
      self->m_timing_updated = success != 0;
    });
  }

  pa_buffer_attr buffer_attr(std::chrono::milliseconds fragment) const {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &m_spec));
    return attr;
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    int error = pa_context_errno(pa_stream_get_context(stream));
    if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
    bool report = false;
    self->m_conn->update([&]() REQUIRES(self->m_conn->mutex()) {
      const bool was_ready = self->m_state == PA_STREAM_READY;
      self->m_state = state;
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        self->m_error = error;
        report = was_ready;
      }
    });
    // A running stream that breaks is reported once; it is not reopened.
    if (report && self->m_callbacks.on_error) self->m_callbacks.on_error(pulse_error(error));
  }

  void deliver(std::span<const float> samples) REQUIRES(m_conn->loop()) {
    if (m_callbacks.on_data) m_callbacks.on_data(samples, m_delivered);
    m_delivered += samples.size();
  }

  static void on_read(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->m_conn->loop().held_by_callback();
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t samples = bytes / sizeof(float);
      if (data) {
        self->deliver(std::span<const float>(static_cast<const float*>(data), samples));
      } else {
        // A hole (data missing in the server's buffer) comes as silence, so
        // the samples after it keep their place.
        static constexpr std::array<float, 4096> kSilence{};
        for (std::size_t done = 0; done < samples;) {
          const std::size_t length = std::min(kSilence.size(), samples - done);
          self->deliver(std::span<const float>(kSilence).first(length));
          done += length;
        }
      }
      self->m_last_delivery = Clock::now();
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> m_conn;
  std::string m_source;
  std::chrono::milliseconds m_fragment;
  std::chrono::milliseconds m_idle_fragment;
  StreamCallbacks m_callbacks;
  pa_sample_spec m_spec{};
  pa_stream* m_stream = nullptr;
  pa_stream_state_t m_state GUARDED_BY(m_conn->mutex()) = PA_STREAM_UNCONNECTED;
  int m_error GUARDED_BY(m_conn->mutex()) = PA_OK;
  bool m_small GUARDED_BY(m_conn->loop()) = false;
  // The answers to refresh_timing(), and whether the last one updated the timing.
  std::uint64_t m_timing_answers GUARDED_BY(m_conn->mutex()) = 0;
  bool m_timing_updated GUARDED_BY(m_conn->mutex()) = false;
  std::uint64_t m_delivered GUARDED_BY(m_conn->loop()) = 0;  // samples handed on
  Clock::time_point m_last_delivery GUARDED_BY(m_conn->loop());
};

class PulseBackend final : public CaptureBackend {
 public:
  explicit PulseBackend(PulseOptions options) : m_options(options) {}

  Result<DeviceList> list_devices() override {
    VELMORA_ASSIGN_OR_RETURN(auto conn, PulseConnection::connect(m_options.server_timeout));

    // Kept as the SourceQuery is.
    struct Listing {
      explicit Listing(PulseConnection* connection) : conn(connection), sources(connection) {}
      PulseConnection* conn;
      SourceQuery sources;
      std::optional<std::string> default_id;
      bool server_done = false;
    } listing(conn.get());

    auto on_server = [](pa_context*, const pa_server_info* info, void* userdata) {
      auto* self = static_cast<Listing*>(userdata);
      std::optional<std::string> id;
      if (info && info->default_source_name) id = info->default_source_name;
      self->conn->update([&] {
        self->default_id = std::move(id);
        self->server_done = true;
      });
    };

    pa_operation* server_op = nullptr;
    pa_operation* list_op = nullptr;
    {
      LoopLock lock(conn->loop());
      server_op = pa_context_get_server_info(conn->context(), on_server, &listing);
      if (server_op) {
        list_op = pa_context_get_source_info_list(conn->context(), &SourceQuery::on_source, &listing.sources);
      }
    }
    if (!server_op || !list_op) {
      std::string text;
      {
        LoopLock lock(conn->loop());
        text = pulse_error(pa_context_errno(conn->context()));
      }
      conn->finish(server_op);
      return fail("Cannot list the input devices: {}", text);
    }
    auto waited = conn->await([&] { return listing.server_done && listing.sources.done; });
    conn->finish(server_op);
    conn->finish(list_op);
    if (!waited) return std::move(waited).take_error();
    if (listing.sources.error != PA_OK) {
      return fail("Cannot list the input devices: {}", pulse_error(listing.sources.error));
    }

    DeviceList result;
    for (const auto& source : listing.sources.sources) {
      // A monitor replays what a sink plays: it is not a microphone, so it is
      // neither listed nor taken as the default.
      if (source.is_monitor) continue;
      InputDevice device{source.id, source.name};
      if (listing.default_id && *listing.default_id == source.id) result.default_device = device;
      result.devices.push_back(std::move(device));
    }
    return result;
  }

  Result<StreamConfig> default_config(const InputDevice& device) override {
    VELMORA_ASSIGN_OR_RETURN(auto conn, PulseConnection::connect(m_options.server_timeout));
    VELMORA_ASSIGN_OR_RETURN(auto source, query_source(*conn, device.id));
    return StreamConfig{source.spec.rate, source.spec.channels};
  }

  Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                            StreamCallbacks callbacks) override {
    VELMORA_ASSIGN_OR_RETURN(auto conn, PulseConnection::connect(m_options.server_timeout));
    // The source's own channel positions, so the server does not remix.
    VELMORA_ASSIGN_OR_RETURN(auto source, query_source(*conn, device.id));

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("Unsupported input configuration: {} Hz, {} channels", config.sample_rate, config.channels);
    }
    pa_channel_map map = source.map;
    if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    auto stream = std::make_unique<PulseStream>(std::move(conn), device.id, m_options, std::move(callbacks));
    VELMORA_TRY(stream->build(spec, map));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  PulseOptions m_options;
};

}  // namespace

Result<std::shared_ptr<CaptureBackend>> make_pulse_backend(PulseOptions options) {
  return std::shared_ptr<CaptureBackend>(std::make_shared<PulseBackend>(options));
}

}  // namespace velmora
