#include "settings.hpp"

#include <cctype>
#include <cstdlib>

#include "error.hpp"
#include "text.hpp"
#include "updater/minisign.hpp"

namespace sorvanel {
namespace {

constexpr std::string_view dc_variable = "SORVANEL_TELEGRAM_DC_ADDRESSES";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void bad_dc_entry(std::string_view entry, const std::string& why) {
  throw Error(std::string(dc_variable) + ": entry \"" + std::string(entry) + "\" " + why +
              " (expected id=host:port, e.g. 2=149.154.167.51:443)");
}

// "host:port" or "[v6]:port" into `out`; what is wrong with it, or nullopt.
std::optional<std::string> split_host_port(std::string_view address, DcAddress& out) {
  std::string_view host;
  std::string_view port_text;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return "has a bracketed host without \"]:port\"";
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "has no port";
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return "has an IPv6 host without brackets";
  }
  if (host.empty()) return "has an empty host";
  const auto port = text::parse_i32(port_text);
  if (!port.value || *port.value < 1 || *port.value > 65535 || port_text.starts_with('+') ||
      port_text.starts_with('-')) {
    return "has no port between 1 and 65535";
  }
  out = DcAddress{std::string(host), static_cast<std::uint16_t>(*port.value)};
  return std::nullopt;
}

std::pair<int, DcAddress> parse_dc_entry(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) bad_dc_entry(entry, "has no \"=\"");
  const auto id = text::parse_i32(entry.substr(0, equals));
  if (!id.value || *id.value <= 0) bad_dc_entry(entry, "has no positive data centre id");
  DcAddress address;
  if (auto why = split_host_port(entry.substr(equals + 1), address)) bad_dc_entry(entry, *why);
  return {static_cast<int>(*id.value), std::move(address)};
}

constexpr std::string_view proxy_variable = "SORVANEL_TELEGRAM_PROXY";

[[noreturn]] void bad_proxy(const std::string& why) {
  throw Error(std::string(proxy_variable) + " " + why +
              " (expected socks5://host:port or socks5://user:password@host:port)");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A user name or password as a URL writes it: %XX is the byte XX; nothing else is special.
std::string percent_decoded(std::string_view text, const char* what) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      bad_proxy(std::string("has a % in the ") + what + " that is not followed by two hex digits");
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (out.empty()) bad_proxy(std::string("has an empty ") + what);
  if (out.size() > 255) bad_proxy(std::string("has a ") + what + " longer than 255 bytes");
  return out;
}

// A week: longer than any Fabric run, short enough for every clock computation.
constexpr std::int64_t max_fabric_timeout = 7 * 24 * 3600;
// A week of messages to catch up on after a stop.
constexpr std::int64_t max_catch_up_minutes = 7 * 24 * 60;
// A day of audio is already far more than anyone sends; a terabyte of media is beyond anything
// one cache can hold, small enough for every byte count.
constexpr std::int64_t max_transcribe_minutes = 24 * 60;
constexpr std::int64_t max_megabytes = std::int64_t{1} << 20;
constexpr std::int64_t max_keep_loaded = 7 * 24 * 3600;
// Beyond a few thousand messages an answer is a flood whatever the setting says.
constexpr std::int64_t most_answer_messages = 1000;

// More jobs at once than any machine runs, and more waiting than anyone reads in /jobs.
constexpr std::int64_t most_jobs = 64;
constexpr std::int64_t most_waiting = 10'000;

// A whole number from `low` to `high` (of `unit`); throws Error naming the variable otherwise.
std::int64_t parse_whole_number(const std::string& name, const std::string& value, std::int64_t low,
                                std::int64_t high, const char* unit) {
  const auto number = text::parse_i64(value);
  if (!number.value || *number.value < low || *number.value > high) {
    throw Error(name + " must be a whole number of " + unit + " from " + std::to_string(low) +
                " to " + std::to_string(high) + ", not \"" + value + "\"");
  }
  return *number.value;
}

// An "on" or "off" variable into `field`; throws Error naming the variable otherwise.
void switch_setting(const Settings::Lookup& lookup, const std::string& name, bool& field) {
  const std::optional<std::string> v = lookup(name);
  if (!v) return;
  if (*v != "on" && *v != "off") {
    throw Error(name + " must be \"on\" or \"off\", not \"" + *v + "\"");
  }
  field = *v == "on";
}

std::string parse_sha256(std::string_view value) {
  std::string out = text::ascii_lower(value);
  if (!text::is_lower_hex(out, 64)) {
    throw Error("SORVANEL_FABRIC_SHA256 must be 64 hexadecimal digits, not \"" +
                std::string(value) + "\"");
  }
  return out;
}

// A day: longer than any recognition of the longest media, short enough for every clock.
constexpr std::int64_t max_server_timeout = 24 * 3600;

// "http://host[:port][/path]" with nothing after the path; its trailing "/" goes.
std::string parse_server_url(std::string_view value) {
  constexpr std::string_view name = "SORVANEL_WHISPER_SERVER";
  const std::string shown(value);
  auto bad = [&](const std::string& why) {
    throw Error(std::string(name) + " " + why + " (expected http://host:port or https://host/path" +
                "), not \"" + shown + "\"");
  };
  std::string_view rest;
  if (value.starts_with("http://")) {
    rest = value.substr(7);
  } else if (value.starts_with("https://")) {
    rest = value.substr(8);
  } else {
    bad("does not start with http:// or https://");
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    // Not quoted: what stands before the "@" is a password.
    throw Error(std::string(name) +
                " carries a user name or password; put the key in SORVANEL_WHISPER_SERVER_KEY");
  }
  if (authority.empty()) bad("has no host");
  if (rest.find_first_of("?# \t") != std::string_view::npos) bad("has a query, fragment or blank");
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::optional<WhisperServer> parse_whisper_server(const Settings::Lookup& lookup) {
  WhisperServer server;
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_API")) {
    if (*v == "whisper.cpp") {
      server.api = WhisperServer::Api::whisper_cpp;
    } else if (*v == "openai") {
      server.api = WhisperServer::Api::openai;
    } else {
      throw Error("SORVANEL_WHISPER_SERVER_API must be \"whisper.cpp\" or \"openai\", not \"" + *v +
                  "\"");
    }
  }
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_KEY")) {
    if (v->empty()) throw Error("SORVANEL_WHISPER_SERVER_KEY is set but empty");
    // It goes into a header line: a control character or a blank would break it.
    for (const char c : *v) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
        throw Error("SORVANEL_WHISPER_SERVER_KEY holds a blank or a control character");
      }
    }
    server.key = std::move(*v);
  }
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_MODEL")) {
    if (trim_blanks(*v).empty()) throw Error("SORVANEL_WHISPER_SERVER_MODEL is set but empty");
    server.model = std::move(*v);
  }
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_TIMEOUT")) {
    server.timeout_seconds =
        parse_whole_number("SORVANEL_WHISPER_SERVER_TIMEOUT", *v, 1, max_server_timeout, "seconds");
  }
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_FALLBACK")) {
    if (*v != "local" && *v != "none") {
      throw Error("SORVANEL_WHISPER_SERVER_FALLBACK must be \"local\" or \"none\", not \"" + *v +
                  "\"");
    }
    server.fallback_local = *v == "local";
  }
  const std::optional<std::string> url = lookup("SORVANEL_WHISPER_SERVER");
  if (!url) return std::nullopt;
  if (url->empty()) throw Error("SORVANEL_WHISPER_SERVER is set but empty");
  server.url = parse_server_url(*url);
  return server;
}

std::string built_in_update_public_key() {
  return SORVANEL_BUILT_IN_UPDATE_PUBLIC_KEY;
}

std::map<int, DcAddress> parse_dc_addresses(std::string_view list) {
  std::map<int, DcAddress> out;
  if (trim_blanks(list).empty()) return out;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim_blanks(list.substr(0, comma));
    if (entry.empty()) bad_dc_entry(entry, "is empty");
    auto [id, address] = parse_dc_entry(entry);
    if (!out.emplace(id, std::move(address)).second) {
      bad_dc_entry(entry, "names data centre " + std::to_string(id) + " a second time");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

TelegramProxy parse_telegram_proxy(std::string_view value) {
  value = trim_blanks(value);
  if (value.empty()) bad_proxy("is set but empty");
  if (value.starts_with("tg:") || value.find("t.me/proxy") != std::string_view::npos ||
      value.find("secret=") != std::string_view::npos) {
    throw Error(std::string(proxy_variable) +
                " looks like an MTProxy link; MTProxy is not supported, only SOCKS5 proxies "
                "(socks5://host:port or socks5://user:password@host:port)");
  }
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) bad_proxy("does not start with socks5://");
  std::string scheme(value.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "socks5h") {
    bad_proxy(
        "names socks5h://; write socks5:// (the data centres' addresses are IP addresses, "
        "there is no name for the proxy to resolve)");
  }
  if (scheme != "socks5") {
    bad_proxy("names the scheme \"" + scheme + "\"; only SOCKS5 proxies are supported");
  }
  std::string_view rest = value.substr(scheme_end + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The password may hold any byte written as %XX, so the last "@" ends the user part.
  TelegramProxy proxy;
  const std::size_t at = rest.rfind('@');
  std::string_view address = rest;
  if (at != std::string_view::npos) {
    const std::string_view user_part = rest.substr(0, at);
    address = rest.substr(at + 1);
    const std::size_t colon = user_part.find(':');
    if (colon == std::string_view::npos) bad_proxy("has a user name but no password");
    proxy.username = percent_decoded(user_part.substr(0, colon), "user name");
    proxy.password = percent_decoded(user_part.substr(colon + 1), "password");
  }
  if (address.find_first_of("/?#") != std::string_view::npos) {
    bad_proxy("has something after host:port");
  }
  DcAddress host_port;
  // Not quoted: "socks5://user:password" with the host left out would show the password.
  if (auto why = split_host_port(address, host_port)) bad_proxy(*why);
  proxy.host = std::move(host_port.host);
  proxy.port = host_port.port;
  return proxy;
}

namespace {

// A model file's name as the model folder holds it: no folder, not empty.
bool is_model_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// "file=<hex digits>,..." with digests of `digits` hexadecimal digits, for `variable`.
std::map<std::string, std::string> parse_model_digests(std::string_view list,
                                                       const std::string& variable,
                                                       std::size_t digits, const char* digest) {
  std::map<std::string, std::string> out;
  auto bad = [&](std::string_view entry, const std::string& why) {
    throw Error(variable + ": \"" + std::string(entry) + "\" " + why +
                " (expected ggml-<name>.bin=<" + std::to_string(digits) +
                " hex digits>, comma separated)");
  };
  if (trim_blanks(list).empty()) return out;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim_blanks(list.substr(0, comma));
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) bad(entry, "has no \"=\"");
    const std::string_view name = trim_blanks(entry.substr(0, equals));
    const std::string_view value = trim_blanks(entry.substr(equals + 1));
    if (!is_model_file_name(name)) bad(entry, "does not name a model file");
    std::string lower = text::ascii_lower(value);
    if (!text::is_lower_hex(lower, digits)) {
      bad(entry, "has no " + std::to_string(digits) + "-digit " + digest);
    }
    if (!out.emplace(std::string(name), std::move(lower)).second) {
      bad(entry, "names its file a second time");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_model_sha1(std::string_view list) {
  return parse_model_digests(list, "SORVANEL_WHISPER_MODEL_SHA1", 40, "SHA-1");
}

std::map<std::string, std::string> parse_model_sha256(std::string_view list) {
  return parse_model_digests(list, "SORVANEL_WHISPER_MODEL_SHA256", 64, "SHA-256");
}

TranscribedMedia parse_transcribed_media(std::string_view list) {
  TranscribedMedia out{false, false, false, false};
  auto bad = [&](const std::string& why) {
    throw Error("SORVANEL_TRANSCRIBE_MEDIA " + why +
                " (expected a comma list of video, voice, "
                "round, audio), not \"" +
                std::string(list) + "\"");
  };
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view word = trim_blanks(rest.substr(0, comma));
    if (word == "video") {
      out.video = true;
    } else if (word == "voice") {
      out.voice = true;
    } else if (word == "round") {
      out.round = true;
    } else if (word == "audio") {
      out.audio = true;
    } else if (word.empty()) {
      bad("has an empty entry");
    } else {
      bad("names an unknown kind \"" + std::string(word) + "\"");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Settings Settings::from(const Lookup& lookup) {
  Settings s;
  if (auto v = lookup(std::string(dc_variable))) s.telegram_dc_addresses = parse_dc_addresses(*v);
  if (auto v = lookup(std::string(proxy_variable))) s.telegram_proxy = parse_telegram_proxy(*v);
  if (auto v = lookup("SORVANEL_TELEGRAM_RSA_KEYS")) {
    if (v->empty()) throw Error("SORVANEL_TELEGRAM_RSA_KEYS is set but empty");
    s.telegram_rsa_keys_path = std::move(*v);
  }
  auto url = [&](const char* name, std::string& field) {
    if (auto v = lookup(name)) {
      if (v->empty()) throw Error(std::string(name) + " is set but empty");
      field = std::move(*v);
    }
  };
  url("SORVANEL_WHISPER_MODEL_URL", s.whisper_model_url);
  if (auto v = lookup("SORVANEL_WHISPER_MODEL_DIR")) {
    if (v->empty()) throw Error("SORVANEL_WHISPER_MODEL_DIR is set but empty");
    s.whisper_model_dir = *v == "none" ? std::nullopt : std::optional(std::move(*v));
  }
  if (auto v = lookup("SORVANEL_WHISPER_KEEP_LOADED")) {
    s.whisper_keep_loaded_seconds =
        parse_whole_number("SORVANEL_WHISPER_KEEP_LOADED", *v, 0, max_keep_loaded, "seconds");
  }
  if (auto v = lookup("SORVANEL_TRANSCRIBE_MAX_MINUTES")) {
    s.transcribe_max_minutes = parse_whole_number("SORVANEL_TRANSCRIBE_MAX_MINUTES", *v, 1,
                                                  max_transcribe_minutes, "minutes");
  }
  if (auto v = lookup("SORVANEL_WHISPER_MODEL_SHA1")) s.whisper_model_sha1 = parse_model_sha1(*v);
  if (auto v = lookup("SORVANEL_WHISPER_MODEL_SHA256")) {
    s.whisper_model_sha256 = parse_model_sha256(*v);
  }
  if (auto v = lookup("SORVANEL_WHISPER_VAD")) {
    if (*v != "on" && *v != "off") {
      throw Error("SORVANEL_WHISPER_VAD must be \"on\" or \"off\", not \"" + *v + "\"");
    }
    s.whisper_vad = *v == "on";
  }
  if (auto v = lookup("SORVANEL_WHISPER_VAD_MODEL")) {
    if (!is_model_file_name(*v)) {
      throw Error("SORVANEL_WHISPER_VAD_MODEL must be a file name without a folder, not \"" + *v +
                  "\"");
    }
    s.whisper_vad_model = std::move(*v);
  }
  url("SORVANEL_WHISPER_VAD_MODEL_URL", s.whisper_vad_model_url);
  if (auto v = lookup("SORVANEL_TRANSCRIBE_MEDIA"))
    s.transcribe_media = parse_transcribed_media(*v);
  url("SORVANEL_FABRIC_DOWNLOAD_URL", s.fabric_download_url);
  url("SORVANEL_FABRIC_RELEASE_API", s.fabric_release_api);
  url("SORVANEL_OEMBED_URL", s.oembed_url);
  url("SORVANEL_UPDATE_URL", s.update_url);
  switch_setting(lookup, "SORVANEL_SELF_UPDATE", s.self_update);
  switch_setting(lookup, "SORVANEL_LOG_CONTENT", s.log_content);
  switch_setting(lookup, "SORVANEL_FABRIC", s.fabric);
  if (auto v = lookup("SORVANEL_UPDATE_PUBLIC_KEY")) {
    try {
      minisign::parse_public_key(*v);
    } catch (const minisign::VerifyError& e) {
      throw Error(std::string("SORVANEL_UPDATE_PUBLIC_KEY: ") + e.what() +
                  " (expected the base64 line of a minisign public key)");
    }
    s.update_public_key = std::move(*v);
  }
  if (auto v = lookup("SORVANEL_FABRIC_SHA256")) s.fabric_sha256 = parse_sha256(*v);
  if (auto v = lookup("SORVANEL_FABRIC_TIMEOUT")) {
    s.fabric_timeout_seconds =
        parse_whole_number("SORVANEL_FABRIC_TIMEOUT", *v, 1, max_fabric_timeout, "seconds");
  }
  if (auto v = lookup("SORVANEL_TRANSCRIBE_MAX_MB")) {
    s.transcribe_max_mb =
        parse_whole_number("SORVANEL_TRANSCRIBE_MAX_MB", *v, 1, max_megabytes, "MB");
  }
  if (auto v = lookup("SORVANEL_CACHE_MAX_MB")) {
    s.cache_max_mb = parse_whole_number("SORVANEL_CACHE_MAX_MB", *v, 0, max_megabytes, "MB");
  }
  if (auto v = lookup("SORVANEL_CATCH_UP_MINUTES")) {
    s.catch_up_minutes =
        parse_whole_number("SORVANEL_CATCH_UP_MINUTES", *v, 0, max_catch_up_minutes, "minutes");
  }
  if (auto v = lookup("SORVANEL_MAX_ANSWER_MESSAGES")) {
    s.max_answer_messages =
        parse_whole_number("SORVANEL_MAX_ANSWER_MESSAGES", *v, 1, most_answer_messages, "messages");
  }
  if (auto v = lookup("SORVANEL_RECOGNITION_JOBS")) {
    s.recognition_jobs = parse_whole_number("SORVANEL_RECOGNITION_JOBS", *v, 1, most_jobs, "jobs");
  }
  if (auto v = lookup("SORVANEL_FABRIC_JOBS")) {
    s.fabric_jobs = parse_whole_number("SORVANEL_FABRIC_JOBS", *v, 1, most_jobs, "jobs");
  }
  if (auto v = lookup("SORVANEL_QUEUE_MAX")) {
    s.queue_max = parse_whole_number("SORVANEL_QUEUE_MAX", *v, 1, most_waiting, "jobs");
  }
  s.whisper_server = parse_whisper_server(lookup);
  if (auto v = lookup("SORVANEL_WHISPER_SERVER_JOBS")) {
    s.whisper_server_jobs =
        parse_whole_number("SORVANEL_WHISPER_SERVER_JOBS", *v, 1, most_jobs, "jobs");
  }
  return s;
}

Settings Settings::from_environment() {
  return from([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace sorvanel
