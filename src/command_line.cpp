#include "command_line.hpp"

#include <string_view>
#include <system_error>

namespace sorvanel::command_line {
namespace {

constexpr std::string_view usage = "Usage: sorvanel [--help | --version]\n";

// Every setting in short; the README has the whole table, and the commented example .env
// the same list with values to copy.
constexpr std::string_view settings_text =
    "Settings, from the environment or a .env file in this folder or a parent (variables\n"
    "already set win); /usr/share/doc/sorvanel/sorvanel.env.example has every one with\n"
    "an example value. Read at the first run only, then ./data/sorvanel.json rules:\n"
    "  TELEGRAM_API_ID, TELEGRAM_API_HASH  Telegram application credentials (else asked)\n"
    "  CHAT_IDS                            comma-separated ids of the chats to watch\n"
    "  WHISPER_MODEL                       Whisper model name, default BaseEn\n"
    "  WHISPER_LANGUAGE                    transcript language: english (translated, default),\n"
    "                                      original, or a language code such as de\n"
    "Read at every start:\n"
    "  SORVANEL_TELEGRAM_PROXY             socks5://[user:password@]host:port that every\n"
    "                                      connection to Telegram goes through (HTTP follows\n"
    "                                      ALL_PROXY, HTTPS_PROXY, NO_PROXY)\n"
    "  SORVANEL_TELEGRAM_DC_ADDRESSES      id=host:port,... other Telegram data centres\n"
    "  SORVANEL_TELEGRAM_RSA_KEYS          PEM file of their server keys\n"
    "  SORVANEL_WHISPER_MODEL_DIR          folder that keeps downloaded Whisper models,\n"
    "                                      default ./data/models, none keeps nothing\n"
    "  SORVANEL_WHISPER_KEEP_LOADED        seconds a model stays loaded after use, default 600\n"
    "  SORVANEL_WHISPER_MODEL_URL          Whisper model repository\n"
    "  SORVANEL_WHISPER_MODEL_SHA1         file=sha1,... digests that model files must have\n"
    "  SORVANEL_WHISPER_MODEL_SHA256       file=sha256,... the same in SHA-256\n"
    "  SORVANEL_WHISPER_VAD                \"off\" recognises pauses and silence too; on\n"
    "                                      (default): only the speech voice activity finds\n"
    "  SORVANEL_WHISPER_VAD_MODEL          its model file, default ggml-silero-v6.2.0.bin\n"
    "  SORVANEL_WHISPER_VAD_MODEL_URL      where that file is published\n"
    "  SORVANEL_TRANSCRIBE_MEDIA           what watched chats transcribe, default\n"
    "                                      video,voice,round (audio adds audio files)\n"
    "  SORVANEL_TRANSCRIBE_MAX_MINUTES     longest media transcribed, default 120\n"
    "  SORVANEL_TRANSCRIBE_MAX_MB          largest media transcribed, default 1024\n"
    "  SORVANEL_CACHE_MAX_MB               bound of ./data/cache, default 2048, 0 = none\n"
    "  SORVANEL_CATCH_UP_MINUTES           messages that came while it was stopped and are\n"
    "                                      at most this old are handled, default 60\n"
    "  SORVANEL_MAX_ANSWER_MESSAGES        an answer of more messages comes as a text file,\n"
    "                                      default 4\n"
    "  SORVANEL_RECOGNITION_JOBS           recognitions at once, default 1\n"
    "  SORVANEL_FABRIC_JOBS                Fabric runs at once, default 4\n"
    "  SORVANEL_QUEUE_MAX                  jobs that may wait, default 100\n"
    "  SORVANEL_FABRIC                     \"off\" runs without Fabric: none of it at start, its\n"
    "                                      commands say so, video links are left alone\n"
    "  SORVANEL_WHISPER_SERVER             http(s) address of a whisper-server (or an OpenAI-form\n"
    "                                      server) that recognises the speech instead\n"
    "  SORVANEL_WHISPER_SERVER_API         whisper.cpp (default) or openai\n"
    "  SORVANEL_WHISPER_SERVER_KEY, SORVANEL_WHISPER_SERVER_MODEL\n"
    "                                      its bearer key, its model name (openai form)\n"
    "  SORVANEL_WHISPER_SERVER_TIMEOUT     seconds each of its requests may take, default 600\n"
    "  SORVANEL_WHISPER_SERVER_FALLBACK    local (default) recognises here when it fails, none\n"
    "  SORVANEL_WHISPER_SERVER_JOBS        transcriptions sent to it at once, default 4\n"
    "  SORVANEL_FABRIC_TIMEOUT             seconds one Fabric run may take, default 600\n"
    "  SORVANEL_FABRIC_DOWNLOAD_URL        where Fabric's release executable comes from\n"
    "  SORVANEL_FABRIC_RELEASE_API         metadata whose digest the download must match\n"
    "  SORVANEL_FABRIC_SHA256              the executable's SHA-256, pinned instead\n"
    "  SORVANEL_OEMBED_URL                 oEmbed endpoint for video links\n"
    "  SORVANEL_LOG_CONTENT                \"off\" keeps transcripts and Fabric's arguments and\n"
    "                                      answers out of the output (sizes only)\n"
    "  SORVANEL_SELF_UPDATE                \"off\" skips the self-update check\n"
    "  SORVANEL_UPDATE_URL                 code host of the program's releases\n"
    "  SORVANEL_UPDATE_PUBLIC_KEY          minisign public key releases are signed with\n"
    "  CLICOLOR_FORCE, NO_COLOR, CLICOLOR  colour of the log's level words\n";

bool is_any_of(std::string_view arg, std::string_view short_form, std::string_view long_form) {
  return arg == short_form || arg == long_form;
}

// A failed write (a closed pipe, a full disk) is a failed run of --help or --version.
int print(std::FILE* to, const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), to) == text.size();
  return std::fflush(to) == 0 && written ? 0 : 1;
}

}  // namespace

std::string banner() {
  return "Sorvanel v" SORVANEL_VERSION " running on " SORVANEL_TARGET_TRIPLE
         " - Compiled on " SORVANEL_TARGET_TRIPLE ".\n";
}

std::string help_text(const std::filesystem::path& working_dir) {
  return "sorvanel " SORVANEL_VERSION
         ": signs in to Telegram as your own account and adds two assistants to it:\n"
         "local transcription of videos (whisper.cpp) and the fabric AI tool. Videos and\n"
         "video links in the chats you watch are answered by themselves; your commands begin\n"
         "with / or ! (optional in your Saved Messages; /help in Telegram lists them).\n"
         "\n" +
         std::string(usage) +
         "  -h, --help     show this text\n"
         "  -V, --version  show the version line\n"
         "\n"
         "Without arguments it runs in the current directory. The first run asks on the\n"
         "console for the Telegram credentials and the sign-in, and runs `fabric --setup`\n"
         "unless SORVANEL_FABRIC=off; every start ends with the line\n"
         "\"Ready: serving <N> watched chats as <you>\".\n"
         "It runs until a signal ends it:\n"
         "  SIGTERM (systemctl stop, kill)  saves the session and exits; the account stays\n"
         "                                  signed in, and the next start goes on from here\n"
         "  SIGINT (Ctrl-C)                 saves the session, signs the account out of\n"
         "                                  Telegram and exits; the next start signs in anew\n"
         "\n"
         "Data directory (./data in the current directory): " +
         (working_dir / "data").string() + "\n\n" + std::string(settings_text);
}

std::optional<int> handle(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  if (args.size() == 1 && is_any_of(first, "-h", "--help")) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) here = ".";
    return print(out, help_text(here));
  }
  if (args.size() == 1 && is_any_of(first, "-V", "--version")) return print(out, banner());
  // A known option followed by more: the first extra argument is the one not understood.
  const bool known_first = is_any_of(first, "-h", "--help") || is_any_of(first, "-V", "--version");
  const std::string_view unknown = known_first ? std::string_view(args[1]) : first;
  print(err, "sorvanel: unrecognised argument \"" + std::string(unknown) + "\"\n" +
                 std::string(usage) + "Try `sorvanel --help` for more.\n");
  return usage_status;
}

}  // namespace sorvanel::command_line
