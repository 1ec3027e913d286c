// TL decode and encode of a large messages.dialogsSlice (the answer to
// messages.getDialogs that start-up walks through), in objects per second.
//
// Peers in the same run show what the codec costs over the bare minimum: a memcpy of
// the same bytes, and a raw pass that reads every 32-bit word through the bounded
// reader (no objects, no allocation). After them, the same bytes are decoded and encoded by
// an independent TL implementation, mtcute's reader and writer under Node, and both rates
// are printed side by side with their ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/tl/tl.hpp"

namespace {

namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;

constexpr int kDialogs = 500;
constexpr int kUsers = 300;
constexpr int kChats = 200;

// Counts the TL objects built, so the figures are per object rather than per dialog.
struct Builder {
  std::size_t objects = 0;

  template <class T>
  tl::Ptr<T> make() {
    ++objects;
    return tl::make<T>();
  }

  tl::Ptr<api::Peer> peer(int i) {
    if (i % 5 < 3) {
      auto p = make<api::peerUser>();
      p->user_id = 1000 + i % kUsers;
      return p;
    }
    auto p = make<api::peerChannel>();
    p->channel_id = 5000 + i % kChats;
    return p;
  }

  tl::Ptr<api::Dialog> dialog(int i) {
    auto d = make<api::dialog>();
    d->pinned = i < 5;
    d->peer = peer(i);
    d->top_message = 100000 + i;
    d->read_inbox_max_id = 99990 + i;
    d->read_outbox_max_id = 99980 + i;
    d->unread_count = i % 7;
    auto settings = make<api::peerNotifySettings>();
    settings->show_previews = true;
    settings->mute_until = i % 3 == 0 ? 0x7fffffff : 0;
    d->notify_settings = std::move(settings);
    if (i % 4 == 0) d->pts = 12345 + i;
    return d;
  }

  tl::Ptr<api::Message> message(int i) {
    auto m = make<api::message>();
    m->out = i % 2 == 0;
    m->id = 100000 + i;
    m->from_id = peer(i + 1);
    m->peer_id = peer(i);
    m->date = 1700000000 + i;
    m->message = "Message number " + std::to_string(i) +
                 " with a line of ordinary text, as most dialogs end with one.";
    if (i % 3 == 0) {
      m->entities.emplace();
      auto bold = make<api::messageEntityBold>();
      bold->offset = 0;
      bold->length = 7;
      m->entities->push_back(std::move(bold));
      auto url = make<api::messageEntityTextUrl>();
      url->offset = 8;
      url->length = 6;
      url->url = "https://example.org/" + std::to_string(i);
      m->entities->push_back(std::move(url));
    }
    if (i % 5 == 0) m->media = make<api::messageMediaEmpty>();
    return m;
  }

  tl::Ptr<api::User> user(int i) {
    auto u = make<api::user>();
    u->contact = i % 2 == 0;
    u->id = 1000 + i;
    u->access_hash = 0x1234567890abcdef + i;
    u->first_name = "First" + std::to_string(i);
    u->last_name = "Last";
    u->username = "user_" + std::to_string(i);
    auto photo = make<api::userProfilePhoto>();
    photo->photo_id = 7000000 + i;
    photo->stripped_thumb = tl::Bytes(40, static_cast<std::uint8_t>(i));
    photo->dc_id = 2;
    u->photo = std::move(photo);
    auto status = make<api::userStatusOnline>();
    status->expires = 1700000100;
    u->status = std::move(status);
    return u;
  }

  tl::Ptr<api::Chat> chat(int i) {
    auto c = make<api::channel>();
    c->megagroup = i % 2 == 0;
    c->id = 5000 + i;
    c->access_hash = 0x0fedcba987654321 + i;
    c->title = "Channel " + std::to_string(i);
    c->username = "channel_" + std::to_string(i);
    c->photo = make<api::chatPhotoEmpty>();
    c->date = 1600000000 + i;
    c->participants_count = 100 + i;
    return c;
  }

  api::messages_dialogsSlice slice() {
    api::messages_dialogsSlice s;
    ++objects;
    s.count = 5000;
    for (int i = 0; i < kDialogs; ++i) s.dialogs.push_back(dialog(i));
    for (int i = 0; i < kDialogs; ++i) s.messages.push_back(message(i));
    for (int i = 0; i < kChats; ++i) s.chats.push_back(chat(i));
    for (int i = 0; i < kUsers; ++i) s.users.push_back(user(i));
    return s;
  }
};

struct Sample {
  Sample() {
    Builder b;
    slice = b.slice();
    objects = b.objects;
    bytes = tl::serialize(slice);
  }
  api::messages_dialogsSlice slice;
  std::size_t objects = 0;
  tl::Bytes bytes;
};

const Sample& sample() {
  static const Sample s;
  return s;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample().objects));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample().bytes.size()));
  state.counters["objects"] = static_cast<double>(sample().objects);
  state.counters["bytes"] = static_cast<double>(sample().bytes.size());
}

void BM_Decode(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  for (auto _ : state) {
    auto result = tl::read_result<api::messages_getDialogs>(bytes);
    benchmark::DoNotOptimize(result.get());
  }
  report(state);
}

void BM_Encode(benchmark::State& state) {
  const auto& slice = sample().slice;
  for (auto _ : state) {
    tl::Writer w(sample().bytes.size());
    slice.write(w);
    benchmark::DoNotOptimize(w.data().data());
  }
  report(state);
}

// Peer: copying the same bytes.
void BM_PeerMemcpy(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  tl::Bytes copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  report(state);
}

// Peer: one bounded read of every 32-bit word, the floor of any decoder.
void BM_PeerRawReader(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  for (auto _ : state) {
    tl::Reader r(bytes);
    std::uint32_t sum = 0;
    while (r.remaining() >= 4) sum += r.read_u32();
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

BENCHMARK(BM_Decode);
BENCHMARK(BM_Encode);
BENCHMARK(BM_PeerMemcpy);
BENCHMARK(BM_PeerRawReader);

// Runs and seconds of one side of the comparison.
struct Rate {
  double runs = 0;
  double seconds = 0;
  double objects_per_second() const {
    return runs * static_cast<double>(sample().objects) / seconds;
  }
};

// CPU seconds of this process: the machine may be shared, so wall time would measure the
// neighbours as well. The Node peer counts its CPU time the same way.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `fn` in batches of ten until `budget` CPU seconds have passed.
template <class Fn>
Rate measure(Fn fn, double budget) {
  for (int i = 0; i < 20; ++i) fn();
  Rate rate;
  const double start = cpu_seconds();
  double elapsed = 0;
  while (elapsed < budget) {
    for (int i = 0; i < 10; ++i) fn();
    rate.runs += 10;
    elapsed = cpu_seconds() - start;
  }
  rate.seconds = elapsed;
  return rate;
}

// The number after `"key":` in one line of JSON.
std::optional<double> json_number(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

struct PeerResult {
  Rate decode, encode;
  bool round_trip = false;
  std::string failure;  // empty when the peer ran
};

// Runs the Node peer on the sample bytes: no shell, its output read through a pipe, and
// killed when it takes far longer than its budget.
PeerResult run_mtcute_peer(double seconds) {
  PeerResult result;
  const std::filesystem::path script = MTCUTE_PEER_SCRIPT;
  if (!std::filesystem::exists(std::filesystem::path(MTCUTE_MODULES_DIR) / "@mtcute" /
                               "tl-runtime")) {
    result.failure = "@mtcute/tl-runtime is not unpacked; run scripts/setup.sh";
    return result;
  }
  const std::filesystem::path bytes_file =
      std::filesystem::temp_directory_path() / ("tl_bench_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(bytes_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sample().bytes.data()),
              static_cast<std::streamsize>(sample().bytes.size()));
  }
  std::vector<std::string> args = {"node",        script.string(),     MTCUTE_MODULES_DIR,
                                   TL_SCHEMA_DIR, bytes_file.string(), std::to_string(seconds)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) {
    result.failure = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 30 + 60);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid, SIGKILL);
        result.failure = "the Node peer did not finish in time";
        break;
      }
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (result.failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      result.failure = "the Node peer failed";
    }
  } else {
    result.failure = std::string("cannot start node: ") + std::strerror(spawned);
  }
  ::close(out[0]);
  std::filesystem::remove(bytes_file);
  if (!result.failure.empty()) return result;

  const auto dr = json_number(output, "decode_runs"), ds = json_number(output, "decode_seconds");
  const auto er = json_number(output, "encode_runs"), es = json_number(output, "encode_seconds");
  if (!dr || !ds || !er || !es) {
    result.failure = "unexpected output of the Node peer: " + output;
    return result;
  }
  result.decode = {*dr, *ds};
  result.encode = {*er, *es};
  result.round_trip = output.find("\"round_trip\":true") != std::string::npos;
  return result;
}

void compare_with_mtcute() {
  constexpr double kSeconds = 2.0;
  const Rate decode = measure(
      [] {
        auto result = tl::read_result<api::messages_getDialogs>(sample().bytes);
        benchmark::DoNotOptimize(result.get());
      },
      kSeconds);
  const Rate encode = measure(
      [] {
        tl::Writer w(sample().bytes.size());
        sample().slice.write(w);
        benchmark::DoNotOptimize(w.data().data());
      },
      kSeconds);
  const PeerResult peer = run_mtcute_peer(kSeconds);

  std::printf(
      "\nSame %zu bytes (%zu objects), side by side with mtcute's TL runtime under Node (CPU "
      "time):\n",
      sample().bytes.size(), sample().objects);
  std::printf("  %-8s %22s %26s %8s\n", "", "sorvanel (C++)", "@mtcute/tl-runtime (Node)", "ratio");
  const auto line = [&](const char* what, const Rate& ours, const Rate& theirs) {
    if (!peer.failure.empty()) {
      std::printf("  %-8s %14.2f M obj/s %26s %8s\n", what, ours.objects_per_second() / 1e6, "n/a",
                  "n/a");
      return;
    }
    std::printf("  %-8s %14.2f M obj/s %18.2f M obj/s %7.1fx\n", what,
                ours.objects_per_second() / 1e6, theirs.objects_per_second() / 1e6,
                ours.objects_per_second() / theirs.objects_per_second());
  };
  line("decode", decode, peer.decode);
  line("encode", encode, peer.encode);
  if (!peer.failure.empty()) {
    std::printf("  mtcute peer not run: %s\n", peer.failure.c_str());
  } else if (!peer.round_trip) {
    std::printf("  note: mtcute's encoding of the decoded object differs from the input bytes\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_mtcute();
  return 0;
}
