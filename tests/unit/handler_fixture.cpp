#include "unit/handler_fixture.hpp"

#include <fstream>

namespace sorvanel::testing {
namespace {

// The stand-in files of the documents made by document(), by document id.
std::map<std::int64_t, FakeFile>& fake_files() {
  static std::map<std::int64_t, FakeFile> files;
  return files;
}

}  // namespace

boost::asio::awaitable<void> ScriptedMessenger::download_to_file(const handlers::Media& media,
                                                                 std::filesystem::path path,
                                                                 DownloadProgress progress) {
  download_targets.push_back(path);
  if (!media.document) throw Error("no stand-in file behind this media item");
  const auto found = fake_files().find(media.document->id);
  if (found == fake_files().end()) throw Error("no stand-in file behind this media item");
  const FakeFile& file = found->second;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("cannot create " + path.string());
  if (file.fail_after) {
    out.write(file.content.data(), static_cast<std::streamsize>(*file.fail_after));
    out.close();
    throw Error("connection reset by peer");
  }
  out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
  out.close();
  if (progress) progress(static_cast<std::int64_t>(file.content.size()));
  co_return;
}

handlers::Media document(std::string mime, FakeFile file, std::optional<std::uint64_t> size) {
  static std::int64_t last_id = 0;
  mtproto::client::Document doc;
  doc.id = ++last_id;
  doc.mime_type = std::move(mime);
  doc.size = static_cast<std::int64_t>(size.value_or(file.content.size()));
  fake_files().insert_or_assign(doc.id, std::move(file));
  handlers::Media media;
  media.kind = handlers::MediaKind::document;
  media.document = std::move(doc);
  return media;
}

handlers::Message text_message(std::int64_t chat_id, std::int32_t id, std::string text,
                               std::optional<std::int64_t> sender) {
  handlers::Message m;
  m.id = id;
  m.chat.kind = handlers::ChatKind::group;
  m.chat.id = chat_id;
  m.chat.name = "Group " + std::to_string(chat_id);
  if (sender) {
    m.sender.emplace();
    m.sender->id = *sender;
  }
  m.text = std::move(text);
  return m;
}

Database make_database(const std::filesystem::path& dir, std::vector<std::int64_t> chat_ids,
                       std::string model) {
  std::filesystem::create_directories(dir / "cache");
  AppData data{1, "hash", std::move(chat_ids), std::move(model)};
  write_file(dir / "sorvanel.json", to_json(data));
  FirstRunSources none{[](const char*) { return std::optional<std::string>(); },
                       [](std::string_view, bool) -> std::string { throw Error("no questions"); },
                       {}};
  return Database::new_(dir, none);
}

}  // namespace sorvanel::testing
