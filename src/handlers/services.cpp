#include "handlers/services.hpp"

#include <memory>

#include "fabric/fabric.hpp"
#include "whisper/whisper.hpp"

namespace sorvanel::handlers {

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
  services.transcribe_media = [kept](std::filesystem::path path, std::string model,
                                     Services::TranscriptionProgress progress) {
    whisper::ModelSource source{kept->whisper_model_url, std::nullopt, kept->whisper_model_sha1};
    if (kept->whisper_model_dir) source.keep_dir = std::filesystem::path(*kept->whisper_model_dir);
    return whisper::transcribe_media(path.string(), std::move(model), std::move(source),
                                     std::move(progress));
  };
  services.oembed_url = settings.oembed_url;
  services.watched_media = settings.transcribe_media;
  services.transcribe_max_minutes = settings.transcribe_max_minutes;
  services.transcribe_max_mb = settings.transcribe_max_mb;
  services.cache_max_bytes = static_cast<std::uint64_t>(settings.cache_max_mb) << 20;
  return services;
}

}  // namespace sorvanel::handlers
