/*
 * Lends out one shared whisper context at a time and frees it once it has gone unused for the set
 * period. Acquiring either reuses the held context or drops it, loads another on a worker and
 * records it; ending a lease counts down and, at zero, frees the context or arms the idle timer.
 * The voice activity model is cached beside it, without leases. All this state sits in one holder
 * without a lock, so it must be touched from one event loop only, and may change across each
 * `co_await`.
 */
#include "whisper/model_keeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "blocking.hpp"
#include "whisper/log.hpp"

namespace sorvanel::whisper {

namespace asio = boost::asio;

// What the keeper holds; leases and the idle timer reach it through weak pointers, so that
// none of them outlives it.
struct ModelLease::Holder {
  std::chrono::seconds keep_loaded;
  std::string name;  // "ggml-base.en.bin"
  std::string key;   // the name and where it came from
  std::shared_ptr<whisper_context> model;
  // Counts leases of replaced models too, so the idle time starts only when these have ended as
  // well.
  int leases = 0;
  std::optional<asio::steady_timer> idle;
  // The voice activity model, or why it could not be had and when.
  std::string vad_key;
  std::shared_ptr<const VadModel> vad;
  std::optional<WhisperError> vad_failure;
  std::chrono::steady_clock::time_point vad_failed_at;

  // Gives up only the keeper's reference: a context still leased is freed when its lease ends.
  void drop(const char* why) {
    if (!model) return;
    log()->info("Released the loaded model {} {}", name, why);
    model.reset();
    name.clear();
    key.clear();
  }
};

ModelLease::ModelLease(std::shared_ptr<whisper_context> model, std::weak_ptr<Holder> holder)
    : model_(std::move(model)), holder_(std::move(holder)) {}

ModelLease& ModelLease::operator=(ModelLease&& other) noexcept {
  if (this != &other) {
    release();
    model_ = std::move(other.model_);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

ModelLease::~ModelLease() {
  release();
}

void ModelLease::release() {
  if (!model_) return;
  model_.reset();
  const std::shared_ptr<Holder> holder = holder_.lock();
  holder_.reset();
  // The decrement must precede the model check, because a lease counts even when nothing is held.
  // With two leases, the first release goes 2 to 1 and returns; the second reaches 0 and goes on.
  if (!holder || --holder->leases > 0 || !holder->model) return;
  if (holder->keep_loaded.count() == 0 || !holder->idle) {
    holder->drop("at once");
    return;
  }
  // Setting the expiry cancels the wait of an earlier use.
  holder->idle->expires_after(holder->keep_loaded);
  holder->idle->async_wait([weak = std::weak_ptr<Holder>(holder)](boost::system::error_code ec) {
    const std::shared_ptr<Holder> still = weak.lock();
    // Cancelling cannot recall a handler already queued with success, hence the look at `leases`
    // as well as `ec`.
    if (ec || !still || still->leases > 0) return;
    still->drop(("after " + std::to_string(still->keep_loaded.count()) + " s unused").c_str());
  });
}

ModelKeeper::ModelKeeper(std::chrono::seconds keep_loaded)
    : holder_(std::make_shared<ModelLease::Holder>()) {
  holder_->keep_loaded = keep_loaded;
}

ModelKeeper::~ModelKeeper() = default;

asio::awaitable<ModelLease> ModelKeeper::acquire(WhisperModelKind kind, const ModelSource& source) {
  const std::string name = "ggml-" + std::string(model_file_name(kind));
  const std::string key = name + '\n' + source.repository_url + '\n' +
                          (source.keep_dir ? source.keep_dir->string() : std::string());
  // This copy keeps the holder alive if the keeper is destroyed while the load is awaited.
  const std::shared_ptr<ModelLease::Holder> holder = holder_;
  const auto executor = co_await asio::this_coro::executor;
  if (!holder->idle) holder->idle.emplace(executor);
  if (holder->model && holder->key == key) {
    log()->info("Using the loaded model {}", name);
    holder->idle->cancel();
    ++holder->leases;
    co_return ModelLease(holder->model, holder);
  }
  holder->drop(("for " + name).c_str());
  auto fetch = [&](const std::atomic<bool>& cancelled) {
    return fetch_model(kind, source, &cancelled);
  };
  LoadedModel loaded = co_await run_blocking(std::move(fetch));
  std::shared_ptr<whisper_context> model(loaded.release(), WhisperContextFree{});
  // With a keep time of 0 the holder never gets the model, so the leases alone own it.
  if (holder->keep_loaded.count() > 0) {
    // Whatever another transcription loaded meanwhile goes: one model at a time.
    holder->drop(("for " + name).c_str());
    holder->model = model;
    holder->name = name;
    holder->key = key;
  }
  // Counted only after the load, so one that throws leaves the count unchanged.
  ++holder->leases;
  co_return ModelLease(std::move(model), holder);
}

asio::awaitable<std::shared_ptr<const VadModel>> ModelKeeper::acquire_vad(
    const VadModelSource& vad, const ModelSource& models) {
  const std::string key = vad.repository_url + '\n' + vad.file_name + '\n' +
                          (models.keep_dir ? models.keep_dir->string() : std::string());
  const std::shared_ptr<ModelLease::Holder> holder = holder_;
  if (holder->vad_key != key) {
    holder->vad_key = key;
    holder->vad.reset();
    holder->vad_failure.reset();
  }
  if (holder->vad) co_return holder->vad;
  // A failure 9 minutes old is rethrown; at 10 minutes the fetch runs again.
  if (holder->vad_failure &&
      std::chrono::steady_clock::now() - holder->vad_failed_at < vad_retry_after) {
    throw *holder->vad_failure;
  }
  auto fetch = [&](const std::atomic<bool>& cancelled) {
    return fetch_vad_model(vad, models, &cancelled);
  };
  try {
    VadModel model = co_await run_blocking(std::move(fetch));
    auto held = std::make_shared<const VadModel>(std::move(model));
    // Another call may have switched the key during the wait; the result then goes to this caller
    // but is not cached.
    if (holder->vad_key == key) {
      holder->vad = held;
      holder->vad_failure.reset();
    }
    co_return held;
  } catch (const WhisperError& e) {
    // A cancellation says nothing about the host, so it must not block the next attempt.
    if (e.kind() != WhisperError::Kind::Cancelled && holder->vad_key == key) {
      holder->vad_failure = e;
      holder->vad_failed_at = std::chrono::steady_clock::now();
    }
    throw;
  }
}

}  // namespace sorvanel::whisper
