// sorvanel-convert INPUT OUTPUT MAX_MINUTES: the audio conversion in a process of its own.
// FFmpeg's demuxers and decoders parse files that anyone in a watched chat may send; here they
// run apart from the program's keys, session and sockets, in an empty environment, under
// lower resource limits and a system-call filter that leaves them the two files and nothing
// else. The WAV file (16 kHz, mono, 16-bit) goes to OUTPUT, at most 32,000 bytes a second of
// MAX_MINUTES (0: no limit); the log lines and the error go to standard output as records
// (whisper/conversion_records.hpp). Exit status 0 when the file is complete, 1 after an
// error record, 2 for a wrong call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sandbox.hpp"
#include "whisper/audio_decoding.hpp"
#include "whisper/conversion_records.hpp"
#include "whisper/wav.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The leak check at the end would start a thread to stop this one, which the filter refuses.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

using namespace sorvanel;
using namespace sorvanel::whisper;

// Heap and private memory the conversion may take: decoding streams a packet at a time, so a
// file that makes it want more is hostile.
constexpr std::uint64_t data_limit = std::uint64_t{1} << 30;

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program has gone; nothing to tell
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record(char kind, const std::string& text) {
  std::string out(1, kind);
  out += text.substr(0, conversion_records::max_text_bytes);
  out += '\0';
  write_all(out);
}

std::int64_t whole_minutes(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) {
    throw Error(std::string("the minutes limit \"") + text + "\" is no whole number");
  }
  return value;
}

int open_input(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error("cannot open \"" + path + "\"", errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw os_error("cannot read \"" + path + "\"", EISDIR);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    const std::string usage = "usage: sorvanel-convert INPUT OUTPUT MAX_MINUTES\n";
    (void)!::write(STDERR_FILENO, usage.data(), usage.size());
    return 2;
  }
  try {
    const std::string input = argv[1];
    const std::string output = argv[2];
    const std::int64_t max_minutes = whole_minutes(argv[3]);
    // Past the file-size limit a write fails with an error rather than ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const int fd = open_input(input);
    WavWriter wav(output, speech_format);
    sandbox::ResourceLimits limits;
    limits.file_bytes = wav_size_limit(max_minutes);
#if !defined(__SANITIZE_ADDRESS__)
    limits.data_bytes = data_limit;  // the address sanitizer's shadow memory counts there
#endif
    sandbox::limit_resources(limits);
    sandbox::confine_to_open_files();

    const DecodingLog log{
        [](const std::string& line) { record(conversion_records::info, line); },
        [](const std::string& line) { record(conversion_records::warn, line); },
    };
    decode_to_wav(fd, wav, max_minutes, log);
    wav.finish();
    return 0;
  } catch (const std::exception& e) {
    record(conversion_records::error, e.what());
    return 1;
  }
}
