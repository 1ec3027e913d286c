#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "whisper/model_store.hpp"

// Keeps the last loaded model in memory for a while after its last use, so that a burst of
// voice messages loads it once. Lives on the event loop; loading runs on the worker threads.
namespace sorvanel::whisper {

class ModelKeeper;

// A model in use by one transcription. The model lives at least as long as its lease, whatever
// the keeper does meanwhile; when the last lease goes, the keeper's idle time starts.
class ModelLease {
 public:
  ModelLease() = default;
  ModelLease(ModelLease&& other) noexcept = default;
  ModelLease& operator=(ModelLease&& other) noexcept;
  ~ModelLease();

  whisper_context& operator*() const { return *model_; }

 private:
  friend class ModelKeeper;
  struct Holder;
  ModelLease(std::shared_ptr<whisper_context> model, std::weak_ptr<Holder> holder);
  void release();

  std::shared_ptr<whisper_context> model_;
  std::weak_ptr<Holder> holder_;
};

class ModelKeeper {
 public:
  // `keep_loaded`: how long a model stays loaded after its last use; 0 releases it at once.
  explicit ModelKeeper(std::chrono::seconds keep_loaded);
  ~ModelKeeper();
  ModelKeeper(const ModelKeeper&) = delete;
  ModelKeeper& operator=(const ModelKeeper&) = delete;

  // The model of `kind` from `source`: the one held when it is that one; otherwise the held
  // one is released first (one model at a time) and this one fetched on a worker thread.
  // Throws what fetch_model throws, or operation_aborted when the caller is cancelled.
  boost::asio::awaitable<ModelLease> acquire(WhisperModelKind kind, const ModelSource& source);

  // The voice activity model of `vad`: the one held when it is that one, else fetched on a
  // worker thread and held from then on (it is small). After a failure it is not asked for
  // again for `vad_retry_after`: the same error comes back at once, so that an unreachable host
  // does not hold up every transcription. Throws what fetch_vad_model throws, or
  // operation_aborted when the caller is cancelled.
  boost::asio::awaitable<std::shared_ptr<const VadModel>> acquire_vad(const VadModelSource& vad,
                                                                      const ModelSource& models);
  static constexpr std::chrono::minutes vad_retry_after{10};

 private:
  std::shared_ptr<ModelLease::Holder> holder_;
};

}  // namespace sorvanel::whisper
