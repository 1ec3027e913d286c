// The main of a fuzz target in the builds without libFuzzer (GCC: the default and sanitizer
// presets). It runs the target's LLVMFuzzerTestOneInput over every input of its corpus, then
// over inputs made from them by random edits (bit flips, bytes and words set, ranges inserted,
// erased, repeated or spliced from another input), like libFuzzer's mutations but without
// its coverage feedback: a bounded check that the entry point and its properties hold, not a
// search. The long searches are the `fuzz` preset's.
//
// It takes the libFuzzer options the smoke tests give, with the same meaning: -runs=N (the
// number of edited inputs), -max_total_time=S, -max_len=N, -timeout=S (per input),
// -seed=N (0 or none: one from the clock, printed) and -artifact_prefix=P; other options are
// ignored. Other arguments are input files or folders of them. With files only, each runs
// once and nothing is edited, so that a failing input replays by naming it. The input running
// when the process dies (an abort, a fatal signal, a sanitizer report, a time-out) is written
// first to P + "crash-input" (or "timeout-input").
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Present when a sanitizer's runtime is linked: it then reports faults and calls this back.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

struct Options {
  unsigned long runs = 0;
  unsigned long max_total_time = 0;
  std::size_t max_len = 4096;
  unsigned timeout = 1200;
  std::uint64_t seed = 0;
  std::string artifact_prefix;
  std::vector<std::filesystem::path> inputs;
};

// What the handlers need, set before they can run: the input being run and the artifacts'
// paths, all fixed-size so that nothing is allocated in a handler.
const std::uint8_t* running_data = nullptr;
std::size_t running_size = 0;
std::array<char, 4096> crash_path{};
std::array<char, 4096> timeout_path{};

void write_running_input(const char* path) {
  if (running_data == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < running_size) {
    const ssize_t n = ::write(fd, running_data + done, running_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  constexpr std::string_view note = "plain fuzz driver: the failing input is in ";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, note.data(), note.size());
  ignored = ::write(STDERR_FILENO, path, std::strlen(path));
  ignored = ::write(STDERR_FILENO, "\n", 1);
}

void on_death() {
  write_running_input(crash_path.data());
}

void on_fatal_signal(int signal) {
  write_running_input(signal == SIGALRM ? timeout_path.data() : crash_path.data());
  // The handler was reset on entry: the signal now ends the process as it would have.
  ::raise(signal);
}

void install_handlers() {
  // A sanitizer's own handlers report a fault; it then calls back before it exits. Without
  // one, this driver catches the signals itself (on a stack of its own, for a stack overflow).
  std::vector<int> signals = {SIGABRT, SIGALRM};
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(on_death);
  } else {
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
    static std::vector<char> stack(1 << 16);
    stack_t alt{};
    alt.ss_sp = stack.data();
    alt.ss_size = stack.size();
    ::sigaltstack(&alt, nullptr);
  }
  for (int signal : signals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void set_path(std::array<char, 4096>& path, const std::string& value) {
  if (value.size() >= path.size()) {
    std::fprintf(stderr, "plain fuzz driver: -artifact_prefix is too long\n");
    std::exit(2);
  }
  std::memcpy(path.data(), value.c_str(), value.size() + 1);
}

unsigned long number(std::string_view option, std::string_view value) {
  try {
    std::size_t used = 0;
    const unsigned long n = std::stoul(std::string(value), &used);
    if (used == value.size()) return n;
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "plain fuzz driver: -%.*s needs a number, not \"%.*s\"\n",
               static_cast<int>(option.size()), option.data(), static_cast<int>(value.size()),
               value.data());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      options.inputs.emplace_back(arg);
      continue;
    }
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(1, equals == arg.npos ? arg.npos : equals - 1);
    const std::string_view value = equals == arg.npos ? "" : arg.substr(equals + 1);
    if (name == "runs") {
      options.runs = number(name, value);
    } else if (name == "max_total_time") {
      options.max_total_time = number(name, value);
    } else if (name == "max_len") {
      options.max_len = number(name, value);
    } else if (name == "timeout") {
      options.timeout = static_cast<unsigned>(number(name, value));
    } else if (name == "seed") {
      options.seed = number(name, value);
    } else if (name == "artifact_prefix") {
      options.artifact_prefix = value;
    }
  }
  return options;
}

Input read_input(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "plain fuzz driver: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const Input& input, unsigned timeout) {
  running_data = input.data();
  running_size = input.size();
  ::alarm(timeout);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  ::alarm(0);
  running_data = nullptr;
}

// Random edits of corpus inputs. The values that readers treat specially (lengths, limits,
// signs) come up far more often than at random.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Input>& corpus, std::size_t max_len)
      : random_(seed), corpus_(corpus), max_len_(max_len) {}

  Input next() {
    Input input = corpus_.empty() ? Input{} : corpus_[below(corpus_.size())];
    const std::size_t edits = 1 + below(6);
    for (std::size_t i = 0; i < edits; ++i) edit(input);
    if (input.size() > max_len_) input.resize(max_len_);
    return input;
  }

 private:
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(random_()); }

  std::uint32_t interesting_word(std::size_t size) {
    static constexpr std::array<std::uint32_t, 12> words = {
        0,     1,      0x7F,       0x80,       0xFE,       0xFF,
        0x100, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    const std::size_t pick = below(words.size() + 2);
    if (pick < words.size()) return words[pick];
    // A length near the input's own.
    return static_cast<std::uint32_t>(size + below(9)) - 4u;
  }

  const Input& other() {
    static const Input none;
    return corpus_.empty() ? none : corpus_[below(corpus_.size())];
  }

  void edit(Input& in) {
    switch (below(in.empty() ? 2 : 10)) {
      case 0: {  // insert random bytes
        const std::size_t at = below(in.size() + 1);
        Input bytes(1 + below(8));
        for (auto& b : bytes) b = byte();
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // insert a piece of another input
        const Input& from = other();
        if (from.empty()) break;
        const std::size_t start = below(from.size());
        const std::size_t length = 1 + below(std::min<std::size_t>(from.size() - start, 64));
        const std::size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at),
                  from.begin() + static_cast<std::ptrdiff_t>(start),
                  from.begin() + static_cast<std::ptrdiff_t>(start + length));
        break;
      }
      case 2:  // flip a bit
        in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 3:  // set a byte
        in[below(in.size())] = byte();
        break;
      case 4: {  // set a little-endian word, mostly at a word boundary
        std::size_t at = below(in.size());
        if (below(4) != 0) at &= ~std::size_t{3};
        const std::uint32_t word = interesting_word(in.size());
        for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i) {
          in[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
        break;
      }
      case 5: {  // erase a range
        const std::size_t start = below(in.size());
        const std::size_t length = 1 + below(std::min<std::size_t>(in.size() - start, 32));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(start),
                 in.begin() + static_cast<std::ptrdiff_t>(start + length));
        break;
      }
      case 6: {  // repeat a range
        const std::size_t start = below(in.size());
        const std::size_t length = 1 + below(std::min<std::size_t>(in.size() - start, 64));
        const Input piece(in.begin() + static_cast<std::ptrdiff_t>(start),
                          in.begin() + static_cast<std::ptrdiff_t>(start + length));
        const std::size_t times = 1 + below(4);
        for (std::size_t i = 0; i < times; ++i) {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(start), piece.begin(), piece.end());
        }
        break;
      }
      case 7:  // cut the end off
        in.resize(below(in.size()));
        break;
      case 8: {  // this input's start, another's end
        const Input& from = other();
        in.resize(below(in.size() + 1));
        const std::size_t start = below(from.size() + 1);
        in.insert(in.end(), from.begin() + static_cast<std::ptrdiff_t>(start), from.end());
        break;
      }
      default: {  // copy one of this input's words over another place
        if (in.size() < 8) break;
        const std::size_t from = below(in.size() - 3);
        const std::size_t to = below(in.size() - 3);
        std::array<std::uint8_t, 4> word{};
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), 4, word.begin());
        std::copy(word.begin(), word.end(), in.begin() + static_cast<std::ptrdiff_t>(to));
        break;
      }
    }
  }

  std::mt19937_64 random_;
  const std::vector<Input>& corpus_;
  std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  set_path(crash_path, options.artifact_prefix + "crash-input");
  set_path(timeout_path, options.artifact_prefix + "timeout-input");
  install_handlers();

  bool folder_given = false;
  std::vector<Input> corpus;
  for (const auto& path : options.inputs) {
    if (!std::filesystem::is_directory(path)) {
      corpus.push_back(read_input(path));
      continue;
    }
    folder_given = true;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) corpus.push_back(read_input(file));
  }
  for (Input& input : corpus) {
    if (input.size() > options.max_len) input.resize(options.max_len);
  }

  const auto start = std::chrono::steady_clock::now();
  for (const Input& input : corpus) run(input, options.timeout);
  if (!folder_given) {
    std::printf("plain fuzz driver: ran %zu input files\n", corpus.size());
    return 0;
  }

  const std::uint64_t seed =
      options.seed != 0
          ? options.seed
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  Mutator mutator(seed, corpus, options.max_len);
  unsigned long edited = 0;
  for (; edited < options.runs; ++edited) {
    if (options.max_total_time != 0 && edited % 64 == 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.max_total_time)) {
      break;
    }
    run(mutator.next(), options.timeout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("plain fuzz driver: %zu corpus inputs, then %lu edited ones (-seed=%llu) in %.1f s\n",
              corpus.size(), edited, static_cast<unsigned long long>(seed), seconds);
  return 0;
}
