// libFuzzer target for every reader of the program that takes bytes from someone else. The
// first byte picks the reader (its letter below, any other byte by its value modulo the
// number of readers); the rest is that reader's input. Besides "no crash and no sanitizer
// report", each reader is held to a property that is cheap to check; a broken property aborts.
//
// One target instead of one per reader: a long sanitizer run then covers all of them at
// once, and the fuzz build links one executable.
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "dotenv.hpp"
#include "error.hpp"
#include "fabric/fabric.hpp"
#include "handlers/answer.hpp"
#include "handlers/media.hpp"
#include "handlers/message_handler.hpp"
#include "handlers/split.hpp"
#include "handlers/you_hander.hpp"
#include "text.hpp"
#include "updater/minisign.hpp"
#include "updater/releases.hpp"
#include "updater/update_failure.hpp"
#include "whisper/server_answer.hpp"
#include "whisper/wav.hpp"

namespace {

using namespace sorvanel;

void check(bool property) {
  if (!property) std::abort();
}

bool contains(std::string_view whole, std::string_view part) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

// Scratch files of this process for the WAV reader and writer.
std::filesystem::path scratch_file() {
  std::string name = (std::filesystem::temp_directory_path() / "parsers-fuzz-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) std::abort();
  ::close(fd);
  return std::filesystem::path(name);
}

const std::filesystem::path& scratch_wav(int which) {
  static const std::filesystem::path paths[2] = {scratch_file(), scratch_file()};
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::filesystem::remove(scratch_wav(0));
      std::filesystem::remove(scratch_wav(1));
    });
    return true;
  }();
  (void)removed_at_exit;
  return paths[which];
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A WAV file's format and all its samples, as the reader gives them a block at a time.
struct ReadWav {
  whisper::WavFormat format;
  std::vector<std::int16_t> samples;
  std::uint64_t frames = 0;
};

ReadWav read_wav(const std::filesystem::path& path) {
  whisper::WavFileReader reader(path);
  ReadWav out{reader.format(), {}, reader.frames()};
  std::int16_t block[999];
  while (const std::size_t n = reader.read(block, std::size(block))) {
    check(n % reader.format().channels == 0);
    out.samples.insert(out.samples.end(), block, block + n);
  }
  return out;
}

// What the reader accepts holds the frames its header says, in whole frames; the writer writes
// them back, and they read back the same.
void wav(std::string_view in) {
  write_bytes(scratch_wav(0), in);
  ReadWav decoded;
  try {
    decoded = read_wav(scratch_wav(0));
  } catch (const Error&) {
    return;
  }
  check(decoded.samples.size() == decoded.frames * decoded.format.channels);
  whisper::WavWriter writer(scratch_wav(1), decoded.format);
  writer.write_samples(decoded.samples);
  writer.finish();
  const ReadWav again = read_wav(scratch_wav(1));
  check(again.format == decoded.format);
  check(again.samples == decoded.samples);
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                              static_cast<unsigned char>(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

template <std::size_t N>
std::string_view as_chars(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The same bytes as a public key and as a signature file. Base64 is read strictly, so an
// accepted key is the one encoding of its bytes.
void minisign_texts(std::string_view in) {
  try {
    const auto key = minisign::parse_public_key(in);
    std::string raw = "Ed";
    raw += as_chars(key.key_id);
    raw += as_chars(key.key);
    check(base64(raw) == in);
  } catch (const minisign::VerifyError&) {
  }
  try {
    const auto sig = minisign::parse_signature(in);
    check(sig.trusted_comment.find('\n') == std::string::npos);
    check(contains(in, sig.trusted_comment));
    const std::string id = minisign::key_id_text(sig.key_id);
    check(!id.empty() && id.size() <= 16);
  } catch (const minisign::VerifyError&) {
  }
}

// The listing shows everything the code host sent without a byte that could steer a
// terminal: no C0 control but the line feeds of its own layout, no DEL, no C1 control.
void release_page(std::string_view in) {
  std::vector<updater::Release> releases;
  try {
    releases = updater::parse_release_page(in);
  } catch (const updater::UpdateFailure&) {
    return;
  }
  const std::string listing = updater::debug_listing(releases);
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto c = static_cast<unsigned char>(listing[i]);
    check((c >= 0x20 || c == '\n') && c != 0x7F);
    if (c == 0xC2 && i + 1 < listing.size()) {
      const auto next = static_cast<unsigned char>(listing[i + 1]);
      check(next < 0x80 || next > 0x9F);
    }
  }
}

void link_header(std::string_view in) {
  const auto next = updater::next_page_url(in);
  if (next) check(contains(in, "<" + *next + ">"));
}

void fabric_metadata(std::string_view in) {
  try {
    const std::string digest = fabric::release_asset_digest(in);
    check(digest.size() == 64);
    for (const char c : digest) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  } catch (const Error&) {
  }
}

bool is_dotenv_key(std::string_view key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) {
    return false;
  }
  for (const char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

// Never throws; every name is one the grammar allows.
void dotenv_text(std::string_view in) {
  for (const auto& [key, value] : dotenv::parse(in)) check(is_dotenv_key(key));
}

// What the reader accepts, the writer writes in a form that reads back to the same record.
void data_file(std::string_view in) {
  AppData data;
  try {
    data = parse_app_data(in);
  } catch (const Error&) {
    return;
  }
  const std::string json = to_json(data);
  const AppData again = parse_app_data(json);
  check(again == data);
  check(to_json(again) == json);
}

// Never throws; the command word and the free text are pieces of the message.
void command(std::string_view in) {
  const auto parsed = handlers::you_hander::parse_command(in);
  check(!parsed.cmd.starts_with('/'));
  check(contains(in, parsed.cmd));
  check(contains(in, parsed.text));
  if (parsed.cmd.empty()) check(parsed.params.empty() && parsed.text.empty());
}

// The extension ends a cache file name: a dot and lower-case token characters, never a "/".
void media_type(std::string_view in) {
  const std::string ext = handlers::get_mime_extension(std::string(in));
  if (!ext.empty()) {
    check(ext.size() >= 2 && ext[0] == '.');
    for (const char c : ext) check(c > 0x20 && c < 0x7F && c != '/' && !(c >= 'A' && c <= 'Z'));
  }
  handlers::Media media;
  media.document.emplace();
  media.document->mime_type = std::string(in);
  media.kind = handlers::MediaKind::document;
  check(handlers::get_file_extension(media) == ext);
  media.kind = handlers::MediaKind::sticker;
  check(handlers::get_file_extension(media) == ext);
  media.kind = handlers::MediaKind::photo;
  check(handlers::get_file_extension(media) == ".jpg");
}

// The address sent to the oEmbed endpoint carries no raw blank, control or non-ASCII byte.
void oembed_address(std::string_view in) {
  const std::string_view prefix = "https://www.youtube.com/oembed?url=";
  for (const std::string& url : {handlers::message_handler::oembed_request_url(prefix, in),
                                 handlers::message_handler::oembed_request_url(in, "")}) {
    for (const char c : url) {
      const auto u = static_cast<unsigned char>(c);
      check(u > 0x20 && u < 0x7F && c != '#');
    }
  }
  check(handlers::message_handler::oembed_request_url(prefix, in).starts_with(prefix));
  // The links taken out of a message's text: at most three, different, each a piece of the
  // text without a blank.
  const std::vector<std::string> links = handlers::message_handler::video_links(in);
  check(links.size() <= handlers::message_handler::max_video_links);
  for (std::size_t i = 0; i < links.size(); ++i) {
    check(!links[i].empty() && in.find(links[i]) != std::string_view::npos);
    check(links[i].find_first_of(" \t\n\r\f\v") == std::string::npos);
    for (std::size_t j = 0; j < i; ++j) check(links[j] != links[i]);
  }
}

// The parts are pieces of the text in order, each at most one message long and not blank,
// with nothing but spaces and line feeds between, before and after them; valid UTF-8 is
// never cut inside a character. The byte after the selector repeats the rest up to that
// many times (within 64 KiB), so that short inputs reach past one message.
void split(std::string_view in) {
  if (in.empty()) return;
  const std::size_t repeats = static_cast<unsigned char>(in[0]) + 1u;
  const std::string_view unit = in.substr(1);
  std::string text;
  for (std::size_t i = 0; i < repeats && text.size() + unit.size() <= (64u << 10); ++i) {
    text += unit;
  }
  const auto parts = handlers::split_message(text);
  const bool utf8 = text::is_valid_utf8(text);
  const auto blank = [](std::string_view s) { return s.find_first_not_of(" \n") == s.npos; };
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    check(part.data() >= text.data() + at &&
          part.data() + part.size() <= text.data() + text.size());
    const auto offset = static_cast<std::size_t>(part.data() - text.data());
    check(blank(std::string_view(text).substr(at, offset - at)));
    check(!part.empty() && part.size() <= handlers::max_message_bytes && !blank(part));
    if (utf8) check(text::is_valid_utf8(part));
    at = offset + part.size();
  }
  check(blank(std::string_view(text).substr(at)));
}

// A subtitle file's name made of a media file's name: a plain name of bounded length.
void subtitle_name(std::string_view in) {
  const std::string name = handlers::subtitle_file_name(in, "message-1");
  check(name.ends_with(".srt") && name.size() > 4 && name.size() <= 204);
  check(text::is_valid_utf8(name) && !name.starts_with('.') && !name.starts_with(' '));
  for (const char c : name) {
    check(c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
}

// A recognition server's answer: segments within a day, each ending after it starts, texts
// and the language of valid UTF-8.
void server_answer(std::string_view in) {
  whisper::ServerAnswer answer;
  try {
    answer = whisper::parse_server_answer(in);
  } catch (const Error&) {
    return;
  }
  for (const whisper::TranscriptSegment& segment : answer.transcript) {
    check(segment.start >= 0 && segment.start <= segment.end &&
          segment.end <= std::int64_t{24} * 3600 * 100);
    check(text::is_valid_utf8(segment.text));
  }
  if (answer.language) check(text::is_valid_utf8(*answer.language));
}

struct Reader {
  char letter;
  void (*run)(std::string_view);
};

constexpr std::array readers{
    Reader{'w', wav},              // cached WAV files
    Reader{'m', minisign_texts},   // the release's signature and a configured key
    Reader{'r', release_page},     // the code host's release list
    Reader{'l', link_header},      // its paging header
    Reader{'f', fabric_metadata},  // Fabric's release API
    Reader{'e', dotenv_text},      // .env files
    Reader{'d', data_file},        // ./data/sorvanel.json
    Reader{'c', command},          // every message the user writes
    Reader{'t', media_type},       // other people's media
    Reader{'o', oembed_address},   // every message of a watched chat
    Reader{'s', split},            // Fabric's output, transcripts
    Reader{'n', subtitle_name},    // file names of other people's media
    Reader{'a', server_answer},    // a recognition server's answers
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const Reader& reader : readers) {
    if (reader.letter == static_cast<char>(data[0])) {
      reader.run(in);
      return 0;
    }
  }
  readers[data[0] % readers.size()].run(in);
  return 0;
}
