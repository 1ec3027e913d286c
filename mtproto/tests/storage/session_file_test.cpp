// The session file byte for byte, its load errors, and the file operations on real files.
#include "mtproto/storage/session_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "mtproto/tests/support/test_support.hpp"

namespace fs = std::filesystem;
using namespace mtproto::storage;
using mtproto::crypto::test::from_hex;
using mtproto::crypto::test::to_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Four little-endian words: the file constructor, the flags, the vector constructor and the number
// of data centres. from_hex skips the spaces.
const char* kEmptyHex = "CEB83EA7 00000000 15C4B51C 00000000";

// Byte i is seed + i modulo 256, so keys with different seeds differ at every position. With seed
// 9, byte 247 is 0 again.
AuthKeyBytes test_key(std::uint8_t seed) {
  AuthKeyBytes k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

DcEntry dc2() {
  DcEntry e;
  e.id = 2;
  e.ipv4 = std::array<std::uint8_t, 4>{149, 154, 167, 51};
  e.port = 443;
  e.auth_key = test_key(1);
  return e;
}

// A session with every kind of record.
SessionData full_session() {
  // The order and the sizes of these records fix the offsets in LoadErrors: an entry with a key,
  // one without, the user, then an update state with two channels. Changing them means recomputing
  // those offsets.
  SessionData d;
  d.dcs.push_back(dc2());
  DcEntry v6;
  v6.id = 4;
  v6.ipv6 = std::array<std::uint8_t, 16>{0x20, 0x01, 0x06, 0x7c, 0x04, 0xe8, 0xf0, 0x04,
                                         0,    0,    0,    0,    0,    0,    0,    0x0a};
  v6.port = 80;
  d.dcs.push_back(v6);
  d.user = UserRecord{123456789, 2, false};
  d.update_state = UpdateState{10, 20, 1700000000, 30, {{1000000000001, 5}, {7, -1}}};
  return d;
}

std::string hex(const Bytes& b) {
  return to_hex(b);
}

// The message of the invalid-data error that loading `bytes` gives.
std::string load_error(const Bytes& bytes) {
  try {
    load_from_bytes(bytes);
  } catch (const StorageError& e) {
    // A non-fatal check, so the text is still returned and the caller's comparison is reported
    // too.
    EXPECT_EQ(e.kind(), StorageErrorKind::invalid_data) << e.what();
    return e.what();
  }
  // Reached when nothing was thrown. The empty text returned next matches neither error message,
  // so the caller's check fails as well.
  ADD_FAILURE() << "loaded without error";
  return {};
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an empty
  // result, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class SessionFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sorvanel-session-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and tmpl holds
    // the real name afterwards. A fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The path is only formed, not created: each test decides whether a file exists there
    // beforehand.
    path_ = dir_ / "sorvanel.session";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

}  // namespace

TEST(SessionFormat, EmptySessionIsSixteenBytes) {
  // Passing the constant through from_hex and back removes its spaces, so both sides have the same
  // form.
  EXPECT_EQ(hex(serialize(SessionData{})), hex(from_hex(kEmptyHex)));
  EXPECT_EQ(load_from_bytes(from_hex(kEmptyHex)), SessionData{});
}

// id 2, IPv4, port 443 and a key: flags 5, the address in dotted order, the key as
// FE 00 01 00 plus 256 bytes; 280 bytes with the constructor.
TEST(SessionFormat, DataCentreEntryLayout) {
  SessionData d;
  d.dcs.push_back(dc2());
  const Bytes bytes = serialize(d);
  // The entry is six words of 4 bytes (constructor, flags, id, address, port, key length) and the
  // 256 key bytes: 24 + 256 = 280.
  ASSERT_EQ(bytes.size(), 16u + 280u);
  EXPECT_EQ(hex(Bytes(bytes.begin() + 12, bytes.begin() + 16)), "01000000");  // one entry
  const Bytes entry(bytes.begin() + 16, bytes.end());
  // Numbers are little-endian, so 443 = 0x01BB becomes BB 01 00 00, while the address bytes stay
  // in dotted order: 149 = 95, 154 = 9A, 167 = A7, 51 = 33.
  EXPECT_EQ(hex(Bytes(entry.begin(), entry.begin() + 24)),
            "B6166D75"    // entry constructor
            "05000000"    // flags: IPv4 | key
            "02000000"    // id
            "959AA733"    // 149.154.167.51
            "BB010000"    // 443
            "FE000100");  // 256-byte key follows
  const AuthKeyBytes key = test_key(1);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), entry.begin() + 24));
  EXPECT_EQ(load_from_bytes(bytes), d);
}

TEST(SessionFormat, OptionalRecordsSetTheFlags) {
  SessionData d;
  d.user = UserRecord{5, 2, false};
  Bytes bytes = serialize(d);
  // Bit 0 of the flags announces the user record and bit 1 the update state, so the value is 1
  // here and 3 once both are present.
  EXPECT_EQ(hex(Bytes(bytes.begin() + 4, bytes.begin() + 8)), "01000000");
  // user record: constructor, id, dc, Bool false
  EXPECT_EQ(hex(Bytes(bytes.begin() + 16, bytes.end())),
            "8D422F67"
            "0500000000000000"
            "02000000"
            "379779BC");

  d.user->bot = true;
  bytes = serialize(d);
  // A Bool is a 4-byte constructor and not a single byte. It ends the user record, and with no
  // update state it also ends the file.
  EXPECT_EQ(hex(Bytes(bytes.end() - 4, bytes.end())), "B5757299");

  d.update_state = UpdateState{1, 2, 3, 4, {}};
  bytes = serialize(d);
  EXPECT_EQ(hex(Bytes(bytes.begin() + 4, bytes.begin() + 8)), "03000000");
  // An update state without channels ends with an empty vector.
  EXPECT_EQ(hex(Bytes(bytes.end() - 8, bytes.end())), "15C4B51C00000000");
  EXPECT_EQ(load_from_bytes(bytes), d);
}

TEST(SessionFormat, FullSessionRoundTripsAndIgnoresTrailingBytes) {
  const SessionData d = full_session();
  Bytes bytes = serialize(d);
  EXPECT_EQ(load_from_bytes(bytes), d);
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(load_from_bytes(bytes), d);
}

TEST(SessionFormat, LoadErrors) {
  EXPECT_EQ(load_error({}), kMalformedData);
  // Three bytes are too few for the first word, so this counts as cut data and not as a foreign
  // constructor.
  EXPECT_EQ(load_error(from_hex("CEB83E")), kMalformedData);
  EXPECT_EQ(load_error(from_hex("CEB83EA8 00000000 15C4B51C 00000000")), kUnsupportedVersion);

  const Bytes good = serialize(full_session());
  // Where each constructor of full_session() sits, and what replacing it gives.
  struct Case {
    const char* what;
    std::size_t offset;
  };
  // The header takes 16 bytes and the IPv4 entry with its key 280. The IPv6 entry is 4 + 4 + 4 +
  // 16 + 4 = 32, having no key, so the user record starts at 328.
  const std::size_t user_at = 16 + 280 + 32;  // after the IPv6 entry (32 bytes)
  // The user record is constructor 4, id 8, data centre 4 and Bool 4, which makes 20 and puts the
  // Bool at offset 16 within it.
  const std::size_t state_at = user_at + 20;
  // The update state has its constructor and four 4-byte numbers before the channel vector, hence
  // + 20. The vector's constructor and count take 8 more, so the first channel is at + 28.
  const Case cases[] = {
      {"dc vector", 8},           {"dc entry", 16},           {"user", user_at},
      {"bot Bool", user_at + 16}, {"update state", state_at}, {"channel vector", state_at + 20},
      {"channel", state_at + 28},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    // One changed bit spoils the constructor and keeps the length, so running out of data cannot
    // be the cause of the error.
    bad[c.offset] ^= 0x01;
    EXPECT_EQ(load_error(bad), kUnsupportedVersion) << c.what;
  }
  // Ending anywhere inside the record.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(load_error(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))),
              kMalformedData)
        << "cut at " << n;
  }
  // A vector count far beyond the data, or negative.
  Bytes huge = from_hex(kEmptyHex);
  // The count becomes 0x0000FFFF = 65535 with no entry behind it. Setting the top byte below makes
  // it 0xFF00FFFF, negative as a signed number.
  huge[12] = 0xff;
  huge[13] = 0xff;
  EXPECT_EQ(load_error(huge), kMalformedData);
  huge[15] = 0xff;
  EXPECT_EQ(load_error(huge), kMalformedData);
}

// The file is read front to back and the first fault found decides: an entry with a wrong
// constructor comes before the end of the data that its impossible count would reach.
TEST(SessionFormat, TheFirstFaultInTheFileDecides) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;
  };
  // E8030000 is 1000. A loader that compared the count with the bytes left before reading an entry
  // would report malformed data for the first two cases. The third has the right entry
  // constructor, so there the missing data is the first fault.
  const Case cases[] = {
      {"wrong dc constructor, count 1000",
       "CEB83EA7 00000000 15C4B51C E8030000 00000000 00000000 02000000 BB010000",
       kUnsupportedVersion},
      {"wrong channel constructor, count 1000",
       "CEB83EA7 02000000 15C4B51C 00000000 C1DCCAD0 01000000 02000000 03000000 04000000"
       "15C4B51C E8030000 00000000 01000000 00000000 05000000",
       kUnsupportedVersion},
      {"good entry, then the data ends", "CEB83EA7 00000000 15C4B51C E8030000 B6166D75 00000000",
       kMalformedData},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(from_hex(c.hex)), c.error) << c.what;
}

TEST(SessionFormat, KeysMustBe256Bytes) {
  for (std::size_t len : {0u, 16u, 255u, 257u}) {
    // One entry with flags 4, so a key and no address. These eight words are 32 bytes, a multiple
    // of 4, which lets the padding loop below use the size of the whole buffer.
    Bytes bytes = from_hex(
        "CEB83EA7 00000000 15C4B51C 01000000 B6166D75 04000000 02000000"
        "BB010000");
    Bytes key(len, 7);
    // TL bytes: short or long length form, padded to 4.
    if (len <= 253) {
      bytes.push_back(static_cast<std::uint8_t>(len));
    } else {
      // The long form is FE and a 3-byte little-endian length: 257 gives FE 01 01 00. With length
      // and padding correct, the key size is the one fault left in the data.
      bytes.insert(bytes.end(),
                   {0xfe, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), 0});
    }
    bytes.insert(bytes.end(), key.begin(), key.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    EXPECT_EQ(load_error(bytes), kMalformedData) << len;
  }
  // The exact texts are pinned here, since the other format tests compare against the constants
  // and would not notice a changed wording.
  EXPECT_STREQ(kMalformedData, "malformed data");
  EXPECT_STREQ(kUnsupportedVersion, "unsupported version");
}

TEST(SessionObject, AddingAnEntryReplacesTheOneWithTheSameId) {
  Session s;
  s.add_dc(dc2());
  DcEntry dc4;
  dc4.id = 4;
  dc4.port = 443;
  s.add_dc(dc4);
  DcEntry again = dc2();
  again.auth_key = test_key(9);
  s.add_dc(again);
  const auto dcs = s.dcs();
  ASSERT_EQ(dcs.size(), 2u);
  // The old entry is removed and the new one appended, so data centre 4 moves to the front.
  EXPECT_EQ(dcs[0].id, 4);
  EXPECT_EQ(dcs[1], again);
  EXPECT_EQ(s.auth_key(2), test_key(9));
  // An entry without a key and an id with no entry give the same empty result, so the caller
  // cannot tell them apart by this lookup.
  EXPECT_EQ(s.auth_key(4), std::nullopt);
  EXPECT_EQ(s.auth_key(1), std::nullopt);
}

// A file may hold several entries for one id: the key is the first one that has a key.
TEST(SessionObject, KeyLookupTakesTheFirstEntryWithAKey) {
  SessionData d;
  DcEntry without_key = dc2();
  without_key.auth_key.reset();
  DcEntry first = dc2();
  first.auth_key = test_key(3);
  DcEntry second = dc2();
  second.auth_key = test_key(4);
  d.dcs = {without_key, first, second};
  // Going through the bytes shows that loading keeps all three entries, unlike add_dc, which would
  // leave one.
  Session s(load_from_bytes(serialize(d)));
  EXPECT_EQ(s.auth_key(2), test_key(3));
  s.set_user({1, 4, false});
  EXPECT_EQ(s.user()->dc_id, 4);
  s.set_update_state({1, 2, 3, 4, {}});
  EXPECT_EQ(s.update_state()->seq, 4);
}

TEST_F(SessionFileOnDisk, LoadOrCreateWritesAnEmptyOwnerOnlyFile) {
  // With a mask of 0 nothing is taken away from the requested mode, so owner-only access has to
  // come from the creation itself. The mask belongs to the whole process and is put back right
  // after.
  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  Session s = load_or_create(path_);
  ::umask(old);
  EXPECT_EQ(s.snapshot(), SessionData{});
  EXPECT_EQ(hex(read_all(path_)), hex(from_hex(kEmptyHex)));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // And loading it again gives the same empty session.
  EXPECT_EQ(load_or_create(path_).snapshot(), SessionData{});
}

TEST_F(SessionFileOnDisk, OpenOrCreateTellsACreatedFileFromALoadedOne) {
  const OpenedSession first = open_or_create(path_);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.session.snapshot(), SessionData{});
  save_to_file(Session(full_session()), path_);
  const OpenedSession second = open_or_create(path_);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.session.snapshot(), full_session());
}

TEST_F(SessionFileOnDisk, SaveReplacesTheContentsAsAnOwnerOnlyFile) {
  load_or_create(path_);
  Session s(full_session());
  save_to_file(s, path_);
  const Bytes first = read_all(path_);
  EXPECT_EQ(hex(first), hex(serialize(full_session())));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  save_to_file(s, path_);
  EXPECT_EQ(read_all(path_), first);
  EXPECT_EQ(load_or_create(path_).snapshot(), full_session());
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// A session file restored from a backup with a looser mode is the owner's alone after the next
// save, whatever the mode and the umask were; the contents are the session's.
TEST_F(SessionFileOnDisk, EverySaveLeavesTheFileOwnerOnly) {
  const mode_t old = ::umask(0);
  for (const mode_t restored : {0644, 0666, 0604, 0640, 0400, 0700, 0600}) {
    write_all(path_, serialize(SessionData{}));
    ASSERT_EQ(::chmod(path_.c_str(), restored), 0);
    save_to_file(Session(full_session()), path_);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << std::oct << restored;
    EXPECT_EQ(read_all(path_), serialize(full_session()));
  }
  ::umask(old);
  // Also when the directory may not be written and the file is rewritten where it is.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  const bool writable_anyway = ::access(dir_.c_str(), W_OK) == 0;  // root
  save_to_file(Session(SessionData{}), path_);
  ::chmod(dir_.c_str(), 0700);
  if (!writable_anyway) {
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(read_all(path_), serialize(SessionData{}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(SessionFileOnDisk, TrailingBytesDisappearAtTheNextSave) {
  // The loader ignores the three extra bytes and the session does not hold them, so the save
  // writes the records alone.
  Bytes bytes = serialize(full_session());
  const Bytes clean = bytes;
  bytes.insert(bytes.end(), {9, 9, 9});
  write_all(path_, bytes);
  Session s = load_or_create(path_);
  save_to_file(s, path_);
  EXPECT_EQ(read_all(path_), clean);
}

TEST_F(SessionFileOnDisk, SaveNeverCreatesAMissingFile) {
  try {
    save_to_file(Session(full_session()), path_);
    FAIL() << "no error";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::not_found) << e.what();
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(path_));
  // The directory must be empty too: the refused save may not leave a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 0);
}

// A save that fails half-way (here: the file size limit stops the write) leaves the old
// file as it was, rather than empty or cut short.
TEST_F(SessionFileOnDisk, AFailedSaveKeepsThePreviousFile) {
  load_or_create(path_);
  const Bytes before = read_all(path_);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 100;  // the full session takes several hundred bytes
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
  // EFBIG, which the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Stays 0 if nothing is thrown, so the EFBIG check below also catches a save that wrongly
  // succeeds.
  int code = 0;
  // The limit covers every file this process writes, so nothing between here and its restoration
  // may return early.
  try {
    save_to_file(Session(full_session()), path_);
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::io);
    code = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(read_all(path_), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(SessionFileOnDisk, SaveWorksThroughASymbolicLink) {
  const fs::path real = dir_ / "real.session";
  write_all(real, serialize(SessionData{}));
  fs::create_symlink(real, path_);
  save_to_file(Session(full_session()), path_);
  // Renaming a new file over path_ itself would turn the link into a regular file and leave the
  // real one empty; the save has to replace the target.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read_all(real), serialize(full_session()));
}

TEST_F(SessionFileOnDisk, BadFilesAreReportedAndLeftAlone) {
  // The data stops one byte short of a complete vector constructor.
  const Bytes junk = from_hex("CEB83EA7 01000000 15C4B5");
  write_all(path_, junk);
  try {
    load_or_create(path_);
    FAIL() << "no error";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::invalid_data);
    EXPECT_STREQ(e.what(), "malformed data");
  }
  // Four bytes are enough for a constructor, and it is the wrong one, so the version is reported
  // although the rest is absent too.
  write_all(path_, from_hex("00000000"));
  try {
    load_or_create(path_);
    FAIL() << "no error";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::invalid_data);
    EXPECT_STREQ(e.what(), "unsupported version");
  }
  EXPECT_EQ(hex(read_all(path_)), "00000000");
}

TEST_F(SessionFileOnDisk, CreationErrorsAreReturned) {
  try {
    // The parent directory is not created on the way; the system's ENOENT reaches the caller.
    load_or_create(dir_ / "missing-dir" / "sorvanel.session");
    FAIL() << "no error";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageErrorKind::not_found) << e.what();
    EXPECT_EQ(e.code(), ENOENT);
  }
}
