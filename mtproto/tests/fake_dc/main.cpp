// fake_dc_server: the fake data centre as a program, for trying the client by hand.
//
//   fake_dc_server [--port N] [--dc ID] [--keys DIR]
//
// Listens on 127.0.0.1 (port 0: any free one), with the RSA key pair in DIR (default
// ./fake_dc_keys: private.pem is made on the first start, public.pem next to it), and prints
// the two settings that point the client at it. Runs until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "mtproto/tests/fake_dc/fake_dc.hpp"

namespace {

namespace fs = std::filesystem;
using mtproto::crypto::RsaPrivateKey;

int parse_number(std::string_view text, std::string_view option) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    throw std::runtime_error(std::string(option) + " wants a number, not \"" + std::string(text) +
                             "\"");
  }
  return value;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, perms);
}

RsaPrivateKey load_or_make_key(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path private_path = dir / "private.pem";
  RsaPrivateKey key = fs::exists(private_path) ? RsaPrivateKey::from_pem(read_file(private_path))
                                               : RsaPrivateKey::generate();
  if (!fs::exists(private_path)) {
    write_file(private_path, key.private_key_pem(), fs::perms::owner_read | fs::perms::owner_write);
  }
  write_file(dir / "public.pem", key.public_key_pem(),
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fake_dc::FakeDcOptions options;
    fs::path key_dir = "fake_dc_keys";
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (i + 1 >= argc)
        throw std::runtime_error("unknown or incomplete option " + std::string(arg));
      const std::string_view value = argv[++i];
      if (arg == "--port") {
        const int port = parse_number(value, arg);
        if (port > 65535) throw std::runtime_error("--port must be at most 65535");
        options.port = static_cast<std::uint16_t>(port);
      } else if (arg == "--dc") {
        options.dc_id = parse_number(value, arg);
      } else if (arg == "--keys") {
        key_dir = value;
      } else {
        throw std::runtime_error("unknown option " + std::string(arg));
      }
    }
    options.rsa_keys.push_back(load_or_make_key(key_dir));

    boost::asio::io_context io;
    fake_dc::FakeDc dc(io.get_executor(), options);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { dc.stop(); });
    boost::asio::co_spawn(io, dc.serve(), boost::asio::detached);

    std::cout << "fake data centre " << options.dc_id << " listening on " << dc.address() << "\n"
              << "SORVANEL_TELEGRAM_DC_ADDRESSES=" << options.dc_id << "=" << dc.address() << "\n"
              << "SORVANEL_TELEGRAM_RSA_KEYS=" << fs::absolute(key_dir / "public.pem").string()
              << std::endl;
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake_dc_server: " << e.what() << "\n";
    return 1;
  }
}
