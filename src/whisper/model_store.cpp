#include "whisper/model_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "files.hpp"
#include "http.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/hash.hpp"
#include "text.hpp"
#include "whisper/log.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

// The largest model (large-v3) is about 3.1 GB; nothing a model repository sends is larger.
constexpr std::uint64_t max_model_bytes = 4ull << 30;

// A kept model file, opened once. Its digest is taken a block at a time, then whisper.cpp
// loads it from the same open file through a buffered reader, straight into its tensors: the
// bytes are never held whole beside the loaded model, and what was checked is what is loaded.
// A failure to read it is one of fetching the model.
class KeptModelFile {
 public:
  explicit KeptModelFile(const fs::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
      const int e = errno;
      ::close(fd);
      fail(e);
    }
    // whisper.cpp reads the header and the vocabulary a few bytes at a time.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_model_bytes) {
      too_large();
    }
  }
  ~KeptModelFile() { std::fclose(file_); }
  KeptModelFile(const KeptModelFile&) = delete;
  KeptModelFile& operator=(const KeptModelFile&) = delete;

  // The digest of the whole file (SHA-256 or SHA-1) in the table's form; the file is then read
  // from its start.
  std::string digest_hex(bool sha256) {
    std::string hex;
    try {
      if (sha256) {
        mtproto::crypto::Sha256Stream stream;
        feed(stream);
        hex = text::lower_hex(stream.finish());
      } else {
        mtproto::crypto::Sha1Stream stream;
        feed(stream);
        hex = text::lower_hex(stream.finish());
      }
    } catch (const mtproto::crypto::CryptoError&) {
      throw WhisperError(WhisperError::Kind::ModelFetch, "cannot compute a digest");
    }
    rewind();
    return hex;
  }

  LoadedModel load();

 private:
  [[noreturn]] void fail(int error) const {
    throw WhisperError(WhisperError::Kind::ModelFetch,
                       os_error("cannot read " + files::quoted(path_), error).what());
  }
  [[noreturn]] void too_large() const {
    throw WhisperError(WhisperError::Kind::ModelFetch,
                       "cannot read " + files::quoted(path_) + ": larger than " +
                           std::to_string(max_model_bytes) + " bytes");
  }
  void rewind() {
    if (std::fseek(file_, 0, SEEK_SET) != 0) fail(errno);
    std::clearerr(file_);
  }
  void feed(mtproto::crypto::DigestStream& stream) {
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t total = 0;
    while (true) {
      const std::size_t n = std::fread(block.data(), 1, block.size(), file_);
      if (n == 0) break;
      total += n;
      if (total > max_model_bytes) too_large();
      stream.update({block.data(), n});
    }
    if (std::ferror(file_) != 0) fail(errno);
  }

  fs::path path_;
  std::FILE* file_ = nullptr;
};

// A digest a file must have, and of which kind.
struct ExpectedDigest {
  bool sha256 = false;
  std::string hex;
  const char* algorithm() const { return sha256 ? "SHA-256" : "SHA-1"; }
};

std::string digest_of(const ExpectedDigest& expected, std::string_view bytes) {
  return expected.sha256 ? sha256_hex(bytes) : sha1_hex(bytes);
}

// The digest pinned for a file: its SHA-256 pin, else its SHA-1 pin.
std::optional<ExpectedDigest> pinned_digest(const std::string& name, const ModelSource& source) {
  if (const auto pin = source.sha256_pins.find(name); pin != source.sha256_pins.end()) {
    return ExpectedDigest{true, pin->second};
  }
  if (const auto pin = source.sha1_pins.find(name); pin != source.sha1_pins.end()) {
    return ExpectedDigest{false, pin->second};
  }
  return std::nullopt;
}

// The digest a model file must have: the pin, else the published one.
ExpectedDigest expected_digest(const std::string& name, const ModelSource& source) {
  if (std::optional<ExpectedDigest> pinned = pinned_digest(name, source)) return *pinned;
  const auto& published = published_model_sha1();
  if (const auto known = published.find(name); known != published.end()) {
    return ExpectedDigest{false, known->second};
  }
  throw WhisperError(WhisperError::Kind::ModelFetch,
                     "no SHA-1 digest is known for " + name +
                         "; pin one with SORVANEL_WHISPER_MODEL_SHA1=" + name + "=<40 hex digits>");
}

// Kept files whose digest was checked in this process, with the digest they matched.
std::mutex verified_mutex;
std::set<std::pair<std::string, std::string>> verified_files;

bool verified_before(const fs::path& path, const std::string& sha1) {
  const std::lock_guard lock(verified_mutex);
  return verified_files.contains({path.string(), sha1});
}

void remember_verified(const fs::path& path, const std::string& sha1) {
  const std::lock_guard lock(verified_mutex);
  verified_files.insert({path.string(), sha1});
}

// Stores a downloaded model in the keep folder: temporary name, length checked, then rename.
// A failure only costs the next transcription a download, so it is logged, not raised; the
// result says whether the model was kept.
bool keep_model(const fs::path& target, std::string_view bytes, const std::string& digest) {
  const fs::path partial = target.string() + ".part";
  try {
    fs::create_directories(target.parent_path());
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) throw Error("cannot write \"" + partial.string() + "\"");
    }
    if (fs::file_size(partial) != bytes.size()) {
      throw Error("\"" + partial.string() + "\" is shorter than the model");
    }
    fs::rename(partial, target);
    remember_verified(target, digest);
    return true;
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    log()->warn("Cannot keep the model in \"{}\": {}", target.string(), e.what());
    return false;
  }
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  try {
    const auto digest =
        mtproto::crypto::sha1({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return text::lower_hex(digest);
  } catch (const std::exception&) {
    throw WhisperError(WhisperError::Kind::ModelFetch, "cannot compute a SHA-1 digest");
  }
}

std::string sha256_hex(std::string_view bytes) {
  try {
    const auto digest = mtproto::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return text::lower_hex(digest);
  } catch (const std::exception&) {
    throw WhisperError(WhisperError::Kind::ModelFetch, "cannot compute a SHA-256 digest");
  }
}

std::string_view model_file_name(WhisperModelKind kind) {
  switch (kind) {
    case WhisperModelKind::TinyEn:
      return "tiny.en.bin";
    case WhisperModelKind::Tiny:
      return "tiny.bin";
    case WhisperModelKind::BaseEn:
      return "base.en.bin";
    case WhisperModelKind::Base:
      return "base.bin";
    case WhisperModelKind::SmallEn:
      return "small.en.bin";
    case WhisperModelKind::Small:
      return "small.bin";
    case WhisperModelKind::MediumEn:
      return "medium.en.bin";
    case WhisperModelKind::Medium:
      return "medium.bin";
    case WhisperModelKind::LargeV1:
      return "large-v1.bin";
    case WhisperModelKind::LargeV2:
      return "large-v2.bin";
    case WhisperModelKind::LargeV3:
      return "large-v3.bin";
  }
  return "base.bin";
}

void WhisperContextFree::operator()(whisper_context* context) const {
  whisper_free(context);
}

namespace {

// Builds a context (GPU off) with `init(params)`, one of whisper.cpp's loaders. Throws
// WhisperError (ModelLoad).
template <typename Init>
LoadedModel init_model(Init init) {
  route_library_log();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = nullptr;
  try {
    context = init(params);
  } catch (const std::exception& e) {
    // A damaged file can make the loader allocate absurd sizes.
    throw WhisperError(WhisperError::Kind::ModelLoad,
                       std::string("whisper.cpp cannot load the model: ") + e.what());
  }
  if (context == nullptr) {
    throw WhisperError(WhisperError::Kind::ModelLoad,
                       with_library_reason("whisper.cpp rejected the model data"));
  }
  return LoadedModel(context);
}

}  // namespace

LoadedModel load_model(std::string_view bytes) {
  return init_model([&](whisper_context_params params) {
    // The loader only reads from the buffer.
    return whisper_init_from_buffer_with_params_no_state(const_cast<char*>(bytes.data()),
                                                         bytes.size(), params);
  });
}

LoadedModel KeptModelFile::load() {
  whisper_model_loader loader{};
  loader.context = file_;
  loader.read = [](void* file, void* to, std::size_t size) {
    return std::fread(to, 1, size, static_cast<std::FILE*>(file));
  };
  loader.eof = [](void* file) { return std::feof(static_cast<std::FILE*>(file)) != 0; };
  loader.close = [](void*) {};  // the file is closed with this object
  return init_model([&](whisper_context_params params) {
    return whisper_init_with_params_no_state(&loader, params);
  });
}

LoadedModel fetch_model(WhisperModelKind kind, const ModelSource& source,
                        const std::atomic<bool>* cancelled) {
  const std::string name = "ggml-" + std::string(model_file_name(kind));
  const std::string url = source.repository_url + name;
  const ExpectedDigest expected = expected_digest(name, source);
  std::optional<fs::path> kept;
  if (source.keep_dir) {
    kept = *source.keep_dir / name;
    std::error_code ec;
    if (fs::is_regular_file(*kept, ec)) {
      log()->info("Loading kept model: \"{}\"", kept->string());
      KeptModelFile file(*kept);
      if (!verified_before(*kept, expected.hex)) {
        const std::string actual = file.digest_hex(expected.sha256);
        if (actual != expected.hex) {
          std::error_code ignored;
          fs::remove(*kept, ignored);
          throw WhisperError(WhisperError::Kind::ModelFetch, "the kept model \"" + kept->string() +
                                                                 "\" has " + expected.algorithm() +
                                                                 " " + actual + ", expected " +
                                                                 expected.hex + "; it was removed");
        }
        remember_verified(*kept, expected.hex);
      }
      return file.load();
    }
  }

  log()->trace("Downloading model {}", url);
  http::Response response = get_model_file(url, max_model_bytes, cancelled);
  const auto declared = response.header("content-length");
  if (!declared) {
    throw WhisperError(WhisperError::Kind::ModelFetch,
                       "GET " + url + ": the response has no Content-Length");
  }
  // A value that is no number counts as 0, which no model body matches.
  const std::uint64_t length = response.content_length.value_or(0);
  log()->trace("Model length: {}", length);
  if (response.body.size() != length) {
    throw WhisperError(WhisperError::Kind::ModelFetch,
                       "GET " + url + ": the body has " + std::to_string(response.body.size()) +
                           " bytes, Content-Length says " + *declared);
  }
  if (const std::string actual = digest_of(expected, response.body); actual != expected.hex) {
    throw WhisperError(WhisperError::Kind::ModelFetch,
                       "GET " + url + ": " + name + " has " + expected.algorithm() + " " + actual +
                           ", expected " + expected.hex + "; it was not kept");
  }
  log()->info("Downloaded model: {}", url);
  if (kept && keep_model(*kept, response.body, expected.hex)) {
    // Loaded from the file just kept, so that the downloaded bytes are gone before
    // whisper.cpp builds its own copy of the weights.
    std::string().swap(response.body);
    return KeptModelFile(*kept).load();
  }
  return load_model(response.body);
}

http::Response get_model_file(const std::string& url, std::size_t max_bytes,
                              const std::atomic<bool>* cancelled) {
  http::Request request;
  request.url = url;
  request.max_body = max_bytes;
  request.cancel = cancelled;
  try {
    return http::get(request);
  } catch (const http::HttpError& e) {
    throw WhisperError(e.kind() == http::HttpError::Kind::Cancelled
                           ? WhisperError::Kind::Cancelled
                           : WhisperError::Kind::ModelFetch,
                       e.what());
  }
}

}  // namespace sorvanel::whisper
