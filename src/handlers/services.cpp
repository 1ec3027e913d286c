#include "handlers/services.hpp"

#include <memory>

#include "fabric/fabric.hpp"
#include "whisper/media_transcription.hpp"

namespace sorvanel::handlers {

boost::asio::awaitable<Place> take_place(const Services& services, Work work) {
  if (!services.job.take_place) co_return Place();
  co_return co_await services.job.take_place(work);
}

boost::asio::awaitable<void> wait_turn(const Services& services) {
  if (!services.job.wait_turn) co_return;
  co_await services.job.wait_turn();
}

Services::LocalTurn local_turn(const Services& services, Place& place) {
  return [&services, &place]() -> boost::asio::awaitable<void> {
    if (services.transcription_work == Work::recognition) co_return;
    // One place at a time: the remote one goes before the local one is asked for.
    place.reset();
    place = co_await take_place(services, Work::recognition);
  };
}

Services make_services(const Settings& settings) {
  // The operations keep their own copy of the settings, whatever becomes of the caller's.
  const auto kept = std::make_shared<const Settings>(settings);
  Services services;
  services.execute_fabric_command = [kept](std::vector<std::string> args) {
    return fabric::execute_fabric_command(*kept, std::move(args));
  };
  services.patterns = [kept] { return fabric::patterns(*kept); };
  services.models = [kept] { return fabric::models(*kept); };
  services.change_default_model = [kept](std::string model) {
    return fabric::change_default_model(*kept, std::move(model));
  };
  whisper::TranscriptionSettings transcription;
  transcription.models = {settings.whisper_model_url, std::nullopt, settings.whisper_model_sha1,
                          settings.whisper_model_sha256};
  if (settings.whisper_vad) {
    transcription.vad =
        whisper::VadModelSource{settings.whisper_vad_model_url, settings.whisper_vad_model};
  }
  transcription.max_minutes = settings.transcribe_max_minutes;
  transcription.log_content = settings.log_content;
  // Without a model folder every transcription fetches its model, as it was designed.
  if (settings.whisper_model_dir) {
    transcription.models.keep_dir = std::filesystem::path(*settings.whisper_model_dir);
    transcription.keeper = std::make_shared<whisper::ModelKeeper>(
        std::chrono::seconds(settings.whisper_keep_loaded_seconds));
  }
  services.cache_max_bytes = static_cast<std::uint64_t>(settings.cache_max_mb) << 20;
  // The WAV file joins its media in the cache: the cache makes room for it before the
  // recognition. The media lies in the cache folder, wherever that is.
  transcription.converted = [bound = services.cache_max_bytes,
                             uses = services.cache_uses](const std::string& media_path) {
    trim_cache(std::filesystem::path(media_path).parent_path(), bound, uses);
  };
  transcription.server = settings.whisper_server;
  if (settings.whisper_server) services.transcription_work = Work::remote_recognition;
  services.transcribe_media =
      [transcription](std::filesystem::path path, std::string model, std::string language,
                      Services::TranscriptionProgress progress, Services::LocalTurn local_turn) {
        whisper::TranscriptionSettings for_this = transcription;
        for_this.before_local = std::move(local_turn);
        return whisper::transcribe_media(path.string(), std::move(model), std::move(language),
                                         std::move(for_this), std::move(progress));
      };
  services.log_content = settings.log_content;
  services.fabric = settings.fabric;
  services.oembed_url = settings.oembed_url;
  services.watched_media = settings.transcribe_media;
  services.transcribe_max_minutes = settings.transcribe_max_minutes;
  services.transcribe_max_mb = settings.transcribe_max_mb;
  services.max_answer_messages = static_cast<std::size_t>(settings.max_answer_messages);
  return services;
}

}  // namespace sorvanel::handlers
