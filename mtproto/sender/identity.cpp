#include "mtproto/sender/identity.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#ifndef MTPROTO_LIBRARY_VERSION
#error "MTPROTO_LIBRARY_VERSION must be defined by the build"
#endif

namespace mtproto::sender {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string_view library_version() {
  return MTPROTO_LIBRARY_VERSION;
}

std::string language_code_of_locale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  const std::size_t end = locale.find_first_of(".@");
  std::string code(locale.substr(0, end));
  if (code.empty() || code == "C" || code == "POSIX") return "en";
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  return code;
}

SystemFacts read_system_facts() {
  SystemFacts facts;
  struct utsname names {};
  if (uname(&names) == 0) {
    facts.os_name = names.sysname;
    facts.os_release = names.release;
  }
  facts.pointer_bits = static_cast<int>(sizeof(void*) * 8);
  facts.system_locale = env("LANG");
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    facts.user_locale = env(name);
    if (!facts.user_locale.empty()) break;
  }
  return facts;
}

ConnectionIdentity identity_from(const SystemFacts& facts) {
  ConnectionIdentity id;
  const std::string os = facts.os_name.empty() ? std::string("Linux") : facts.os_name;
  id.device_model = os + " " + std::to_string(facts.pointer_bits) + "-bit";
  id.system_version = facts.os_release.empty() ? std::string("unknown") : facts.os_release;
  id.app_version = std::string(library_version());
  id.system_lang_code = language_code_of_locale(facts.system_locale);
  id.lang_code = language_code_of_locale(facts.user_locale);
  return id;
}

ConnectionIdentity default_identity() {
  return identity_from(read_system_facts());
}

}  // namespace mtproto::sender
