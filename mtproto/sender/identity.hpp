// What the client tells the server about itself in initConnection: device model, system
// version, app version and the two language codes. The defaults describe this machine: the
// operating system's type and bitness, its version, the library's own version, and the
// system and user locales ("en" when a locale is unset).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mtproto::sender {

struct ConnectionIdentity {
  std::string device_model;      // "Linux 64-bit"
  std::string system_version;    // the kernel release, e.g. "6.1.0-18-amd64"
  std::string app_version;       // the library's version
  std::string system_lang_code;  // e.g. "en-US"
  std::string lang_code;         // e.g. "de-DE"
};

// The version of this library, sent as app_version.
std::string_view library_version();

// A POSIX locale name ("en_US.UTF-8", "de_DE@euro", "C") as a language code for Telegram
// ("en-US", "de-DE"); "en" for the empty, "C" and "POSIX" locales.
std::string language_code_of_locale(std::string_view locale);

// The facts the identity is made of, as read from the system.
struct SystemFacts {
  std::string os_name;     // uname sysname
  std::string os_release;  // uname release
  int pointer_bits = 64;
  std::string system_locale;  // LANG
  std::string user_locale;    // LC_ALL, else LC_MESSAGES, else LANG
};

SystemFacts read_system_facts();
ConnectionIdentity identity_from(const SystemFacts& facts);
ConnectionIdentity default_identity();

}  // namespace mtproto::sender
