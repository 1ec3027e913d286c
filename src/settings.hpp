#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Addresses of the outside services and trust anchors, from SORVANEL_* environment variables
// (read at every start, after the `.env` file is loaded). Unset variables take the real
// services as defaults; tests and trials point them at loopback.
namespace sorvanel {

struct DcAddress {
  std::string host;  // name or IP address; an IPv6 address without brackets
  std::uint16_t port = 0;
  bool operator==(const DcAddress&) const = default;
};

// SORVANEL_TELEGRAM_PROXY: the SOCKS5 proxy every connection to Telegram goes through.
struct TelegramProxy {
  std::string host;  // name or IP address; an IPv6 address without brackets
  std::uint16_t port = 0;
  // Both set (1 to 255 bytes each, percent-decoded) or both empty.
  std::string username;
  std::string password;
  bool operator==(const TelegramProxy&) const = default;
};

// The release key set when the program was built (CMake's SORVANEL_UPDATE_PUBLIC_KEY); empty
// when none was.
std::string built_in_update_public_key();

// The kinds of media that watched chats get transcripts of.
struct TranscribedMedia {
  bool video = true;   // MP4 videos
  bool voice = true;   // voice messages
  bool round = true;   // round videos
  bool audio = false;  // audio files
  bool operator==(const TranscribedMedia&) const = default;
};

// SORVANEL_WHISPER_SERVER and its companions: another machine that recognises the speech.
struct WhisperServer {
  enum class Api { whisper_cpp, openai };
  // SORVANEL_WHISPER_SERVER: http:// or https:// base address, without a trailing "/".
  std::string url;
  // SORVANEL_WHISPER_SERVER_API: "whisper.cpp" (whisper-server's POST <url>/inference) or
  // "openai" (POST <url>/v1/audio/transcriptions or .../translations).
  Api api = Api::whisper_cpp;
  // SORVANEL_WHISPER_SERVER_KEY: sent as "Authorization: Bearer <key>"; empty: none. Never
  // logged, shown or quoted in an error.
  std::string key;
  // SORVANEL_WHISPER_SERVER_MODEL: the openai form's model field; unset: the stored model's
  // file name without "ggml-" and ".bin".
  std::optional<std::string> model;
  // SORVANEL_WHISPER_SERVER_TIMEOUT: seconds each request may take.
  std::int64_t timeout_seconds = 600;
  // SORVANEL_WHISPER_SERVER_FALLBACK: "local" recognises here when the server fails, "none"
  // fails the transcription.
  bool fallback_local = true;
  bool operator==(const WhisperServer&) const = default;
};

struct Settings {
  // SORVANEL_TELEGRAM_DC_ADDRESSES: replacements for the addresses of these data centres.
  std::map<int, DcAddress> telegram_dc_addresses;
  // SORVANEL_TELEGRAM_PROXY: unset, every connection goes direct.
  std::optional<TelegramProxy> telegram_proxy;
  // SORVANEL_TELEGRAM_RSA_KEYS: PEM file with the server keys to trust instead of the built-in.
  std::optional<std::string> telegram_rsa_keys_path;
  // SORVANEL_WHISPER_MODEL_URL: model repository, ends in "/resolve/main/".
  std::string whisper_model_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
  // SORVANEL_WHISPER_MODEL_DIR: folder that keeps downloaded models; "none" (nullopt): every
  // transcription downloads its model and nothing is stored.
  std::optional<std::string> whisper_model_dir = "./data/models";
  // SORVANEL_WHISPER_KEEP_LOADED: seconds a loaded model stays in memory after its last use;
  // 0 releases it at once.
  std::int64_t whisper_keep_loaded_seconds = 600;
  // SORVANEL_WHISPER_MODEL_SHA1: "file=sha1,..." (40 hex digits, stored in lower case): the
  // digest a model file must have, winning over the published one.
  std::map<std::string, std::string> whisper_model_sha1;
  // SORVANEL_WHISPER_MODEL_SHA256: "file=sha256,..." (64 hex digits, stored in lower case): the
  // same for SHA-256, for the Whisper models and the voice activity model alike.
  std::map<std::string, std::string> whisper_model_sha256;
  // SORVANEL_WHISPER_VAD: "on" or "off". On, only the parts of a recording that whisper.cpp's
  // voice activity detection finds speech in are recognised.
  bool whisper_vad = true;
  // SORVANEL_WHISPER_VAD_MODEL: the file name of the voice activity model (Silero, in ggml
  // form), kept in the model folder beside the Whisper models.
  std::string whisper_vad_model = "ggml-silero-v6.2.0.bin";
  // SORVANEL_WHISPER_VAD_MODEL_URL: where that file is published, ends in "/resolve/main/".
  std::string whisper_vad_model_url = "https://huggingface.co/ggml-org/whisper-vad/resolve/main/";
  // SORVANEL_TRANSCRIBE_MEDIA: comma list of video, voice, round, audio.
  TranscribedMedia transcribe_media;
  // SORVANEL_TRANSCRIBE_MAX_MINUTES, SORVANEL_TRANSCRIBE_MAX_MB: media that declares a longer
  // duration or a larger size (MB of 2^20 bytes) is not downloaded for a transcription, and
  // the conversion stops at the length whatever the file declares.
  std::int64_t transcribe_max_minutes = 120;
  std::int64_t transcribe_max_mb = 1024;
  // SORVANEL_CACHE_MAX_MB: bound of the media cache in MB (2^20 bytes); 0 is no bound.
  std::int64_t cache_max_mb = 2048;
  // SORVANEL_FABRIC_DOWNLOAD_URL: release downloads of Fabric, up to the owner's segment.
  std::string fabric_download_url = "https://github.com/danielmiessler";
  // SORVANEL_FABRIC_RELEASE_API: metadata of Fabric's latest release (JSON whose assets carry
  // "digest": "sha256:<hex>"), used as it is.
  std::string fabric_release_api =
      "https://api.github.com/repos/danielmiessler/fabric/releases/latest";
  // SORVANEL_FABRIC_SHA256: pinned SHA-256 of the Fabric executable (64 hex digits, stored in
  // lower case); wins over the release metadata.
  std::optional<std::string> fabric_sha256;
  // SORVANEL_FABRIC: "on" or "off". Off: Fabric is neither provisioned nor set up nor asked to
  // update its patterns, its commands say it is off and watched chats' video links are left
  // alone.
  bool fabric = true;
  // SORVANEL_FABRIC_TIMEOUT: seconds one Fabric run may take before it is stopped.
  std::int64_t fabric_timeout_seconds = 600;
  // SORVANEL_CATCH_UP_MINUTES: at start-up, new messages that arrived while the program was
  // away and are at most this old are handled; 0 handles none.
  std::int64_t catch_up_minutes = 60;
  // SORVANEL_MAX_ANSWER_MESSAGES: an answer that would take more messages is sent as its first
  // part and the whole answer as a text file.
  std::int64_t max_answer_messages = 4;
  // SORVANEL_RECOGNITION_JOBS, SORVANEL_FABRIC_JOBS: how many jobs of each kind of work run at
  // once (one recognition already uses every processor; Fabric runs mostly wait on the AI
  // vendor). SORVANEL_QUEUE_MAX: how many jobs may wait; past it new work is turned away.
  std::int64_t recognition_jobs = 1;
  std::int64_t fabric_jobs = 4;
  std::int64_t queue_max = 100;
  // SORVANEL_WHISPER_SERVER...: unset, speech is recognised on this machine.
  std::optional<WhisperServer> whisper_server;
  // SORVANEL_WHISPER_SERVER_JOBS: how many transcriptions go to the server at once; they take
  // no place of the local recognition pool.
  std::int64_t whisper_server_jobs = 4;
  // SORVANEL_OEMBED_URL: oEmbed endpoint prefix, the video address is appended.
  std::string oembed_url = "https://www.youtube.com/oembed?url=";
  // SORVANEL_UPDATE_URL: code host of the program's own releases.
  std::string update_url = "https://gitlab.com";
  // SORVANEL_SELF_UPDATE: "on" or "off".
  bool self_update = true;
  // SORVANEL_LOG_CONTENT: "on" or "off". Off keeps transcripts, their SubRip forms, Fabric's
  // arguments and Fabric's answers out of the output and the log, which then give ids and
  // sizes instead.
  bool log_content = true;
  // SORVANEL_UPDATE_PUBLIC_KEY: base64 minisign public key that release executables must be
  // signed with; by default the one the build was given, if any. Empty: no key is trusted and
  // the self-update check is skipped.
  std::string update_public_key = built_in_update_public_key();

  // Reads the variables through `lookup` (name -> value, nullopt when unset). Throws Error
  // naming the variable when a value is malformed.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
  static Settings from(const Lookup& lookup);

  // Reads the process environment.
  static Settings from_environment();
};

// Parses "ggml-base.en.bin=<40 hex digits>,..."; blanks around entries are allowed. Throws
// Error naming SORVANEL_WHISPER_MODEL_SHA1 and the first bad entry.
std::map<std::string, std::string> parse_model_sha1(std::string_view list);

// The same for "file=<64 hex digits>,..." and SORVANEL_WHISPER_MODEL_SHA256.
std::map<std::string, std::string> parse_model_sha256(std::string_view list);

// Parses "video,voice,round,audio" (any of them, blanks allowed). Throws Error naming
// SORVANEL_TRANSCRIBE_MEDIA.
TranscribedMedia parse_transcribed_media(std::string_view list);

// Parses "id=host:port,id=host:port"; blanks around entries are allowed, an IPv6 host is
// written in brackets ("[::1]:443"). Throws Error describing the first bad entry.
std::map<int, DcAddress> parse_dc_addresses(std::string_view list);

// The SORVANEL_WHISPER_SERVER... settings through `lookup`: nothing when SORVANEL_WHISPER_SERVER
// is unset (its companions are still checked). Throws Error naming the variable; the key's value
// is never quoted.
std::optional<WhisperServer> parse_whisper_server(const Settings::Lookup& lookup);

// Parses "socks5://host:port" or "socks5://user:password@host:port" (user and password
// percent-decoded as in a URL, an IPv6 host in brackets, one trailing "/" allowed). Throws
// Error naming SORVANEL_TELEGRAM_PROXY and what is wrong, never quoting the password.
TelegramProxy parse_telegram_proxy(std::string_view value);

}  // namespace sorvanel
