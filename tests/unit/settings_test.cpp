#include "settings.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace sorvanel {
namespace {

Settings with(std::map<std::string, std::string> vars) {
  return Settings::from([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsAreTheRealServices) {
  const Settings s = with({});
  EXPECT_TRUE(s.telegram_dc_addresses.empty());
  EXPECT_FALSE(s.telegram_proxy);
  EXPECT_FALSE(s.telegram_rsa_keys_path);
  EXPECT_EQ(s.whisper_model_url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/");
  EXPECT_EQ(s.fabric_download_url, "https://github.com/danielmiessler");
  EXPECT_EQ(s.oembed_url, "https://www.youtube.com/oembed?url=");
  EXPECT_EQ(s.update_url, "https://gitlab.com");
  EXPECT_TRUE(s.self_update);
  EXPECT_TRUE(s.log_content);
  EXPECT_TRUE(s.fabric);
  // The release key is the build's (none unless the build was given one).
  EXPECT_EQ(s.update_public_key, built_in_update_public_key());
  EXPECT_EQ(s.fabric_release_api,
            "https://api.github.com/repos/danielmiessler/fabric/releases/latest");
  EXPECT_FALSE(s.fabric_sha256);
  EXPECT_EQ(s.fabric_timeout_seconds, 600);
  EXPECT_EQ(s.whisper_model_dir, "./data/models");
  EXPECT_EQ(s.whisper_keep_loaded_seconds, 600);
  EXPECT_EQ(s.transcribe_media, (TranscribedMedia{true, true, true, false}));
  EXPECT_EQ(s.transcribe_max_minutes, 120);
  EXPECT_EQ(s.transcribe_max_mb, 1024);
  EXPECT_EQ(s.cache_max_mb, 2048);
  EXPECT_EQ(s.max_answer_messages, 4);
  EXPECT_FALSE(s.whisper_server);
  EXPECT_EQ(s.whisper_server_jobs, 4);
  EXPECT_TRUE(s.whisper_model_sha256.empty());
  EXPECT_TRUE(s.whisper_vad);
  EXPECT_EQ(s.whisper_vad_model, "ggml-silero-v6.2.0.bin");
  EXPECT_EQ(s.whisper_vad_model_url, "https://huggingface.co/ggml-org/whisper-vad/resolve/main/");
}

TEST(Settings, EveryVariableOverrides) {
  const Settings s = with({
      {"SORVANEL_TELEGRAM_DC_ADDRESSES", "2=127.0.0.1:4430"},
      {"SORVANEL_TELEGRAM_PROXY", "socks5://127.0.0.1:1080"},
      {"SORVANEL_TELEGRAM_RSA_KEYS", "/tmp/keys.pem"},
      {"SORVANEL_WHISPER_MODEL_URL", "http://127.0.0.1:1/models/"},
      {"SORVANEL_FABRIC_DOWNLOAD_URL", "http://127.0.0.1:2/owner"},
      {"SORVANEL_OEMBED_URL", "http://127.0.0.1:3/oembed?url="},
      {"SORVANEL_UPDATE_URL", "http://127.0.0.1:4"},
      {"SORVANEL_SELF_UPDATE", "off"},
      {"SORVANEL_LOG_CONTENT", "off"},
      {"SORVANEL_FABRIC", "off"},
      {"SORVANEL_UPDATE_PUBLIC_KEY", "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico"},
      {"SORVANEL_FABRIC_RELEASE_API", "http://127.0.0.1:5/latest"},
      {"SORVANEL_FABRIC_SHA256", std::string(32, 'A') + std::string(32, '0')},
      {"SORVANEL_FABRIC_TIMEOUT", "30"},
      {"SORVANEL_CATCH_UP_MINUTES", "0"},
      {"SORVANEL_MAX_ANSWER_MESSAGES", "1"},
      {"SORVANEL_RECOGNITION_JOBS", "2"},
      {"SORVANEL_FABRIC_JOBS", "8"},
      {"SORVANEL_QUEUE_MAX", "5"},
      {"SORVANEL_TRANSCRIBE_MAX_MINUTES", "30"},
      {"SORVANEL_TRANSCRIBE_MAX_MB", "50"},
      {"SORVANEL_CACHE_MAX_MB", "0"},
      {"SORVANEL_WHISPER_MODEL_DIR", "/var/lib/models"},
      {"SORVANEL_WHISPER_KEEP_LOADED", "0"},
      {"SORVANEL_TRANSCRIBE_MEDIA", " audio, video"},
      {"SORVANEL_WHISPER_MODEL_SHA1",
       " ggml-base.en.bin=" + std::string(40, 'A') + " , x.bin=" + std::string(40, '0')},
      {"SORVANEL_WHISPER_MODEL_SHA256", "ggml-silero-v6.2.0.bin=" + std::string(64, 'F')},
      {"SORVANEL_WHISPER_VAD", "off"},
      {"SORVANEL_WHISPER_VAD_MODEL", "ggml-silero-v5.1.2.bin"},
      {"SORVANEL_WHISPER_VAD_MODEL_URL", "http://127.0.0.1:6/vad/"},
  });
  EXPECT_EQ(s.telegram_dc_addresses, (std::map<int, DcAddress>{{2, {"127.0.0.1", 4430}}}));
  EXPECT_EQ(s.telegram_proxy, (TelegramProxy{"127.0.0.1", 1080, "", ""}));
  EXPECT_EQ(s.telegram_rsa_keys_path, "/tmp/keys.pem");
  EXPECT_EQ(s.whisper_model_url, "http://127.0.0.1:1/models/");
  EXPECT_EQ(s.fabric_download_url, "http://127.0.0.1:2/owner");
  EXPECT_EQ(s.oembed_url, "http://127.0.0.1:3/oembed?url=");
  EXPECT_EQ(s.update_url, "http://127.0.0.1:4");
  EXPECT_FALSE(s.self_update);
  EXPECT_FALSE(s.log_content);
  EXPECT_FALSE(s.fabric);
  EXPECT_EQ(s.update_public_key, "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico");
  EXPECT_EQ(s.fabric_release_api, "http://127.0.0.1:5/latest");
  EXPECT_EQ(s.fabric_sha256, std::string(32, 'a') + std::string(32, '0'));
  EXPECT_EQ(s.fabric_timeout_seconds, 30);
  EXPECT_EQ(s.catch_up_minutes, 0);
  EXPECT_EQ(s.max_answer_messages, 1);
  EXPECT_EQ(s.recognition_jobs, 2);
  EXPECT_EQ(s.fabric_jobs, 8);
  EXPECT_EQ(s.queue_max, 5);
  EXPECT_EQ(s.transcribe_max_minutes, 30);
  EXPECT_EQ(s.transcribe_max_mb, 50);
  EXPECT_EQ(s.cache_max_mb, 0);
  EXPECT_EQ(s.whisper_model_dir, "/var/lib/models");
  EXPECT_EQ(s.whisper_keep_loaded_seconds, 0);
  EXPECT_EQ(s.transcribe_media, (TranscribedMedia{true, false, false, true}));
  EXPECT_EQ(s.whisper_model_sha1,
            (std::map<std::string, std::string>{{"ggml-base.en.bin", std::string(40, 'a')},
                                                {"x.bin", std::string(40, '0')}}));
  EXPECT_EQ(s.whisper_model_sha256,
            (std::map<std::string, std::string>{{"ggml-silero-v6.2.0.bin", std::string(64, 'f')}}));
  EXPECT_FALSE(s.whisper_vad);
  EXPECT_EQ(s.whisper_vad_model, "ggml-silero-v5.1.2.bin");
  EXPECT_EQ(s.whisper_vad_model_url, "http://127.0.0.1:6/vad/");
  EXPECT_TRUE(with({{"SORVANEL_WHISPER_VAD", "on"}}).whisper_vad);
  EXPECT_TRUE(with({{"SORVANEL_SELF_UPDATE", "on"}}).self_update);
  EXPECT_TRUE(with({{"SORVANEL_LOG_CONTENT", "on"}}).log_content);
  EXPECT_TRUE(with({{"SORVANEL_FABRIC", "on"}}).fabric);
  // "none" stores no models: every transcription fetches its own.
  EXPECT_FALSE(with({{"SORVANEL_WHISPER_MODEL_DIR", "none"}}).whisper_model_dir);
}

TEST(Settings, MalformedValuesNameTheVariable) {
  const std::pair<const char*, const char*> bad[] = {
      {"SORVANEL_SELF_UPDATE", "yes"},
      {"SORVANEL_SELF_UPDATE", ""},
      {"SORVANEL_LOG_CONTENT", "no"},
      {"SORVANEL_LOG_CONTENT", "OFF"},
      {"SORVANEL_FABRIC", "no"},
      {"SORVANEL_UPDATE_URL", ""},
      {"SORVANEL_UPDATE_PUBLIC_KEY", ""},
      {"SORVANEL_UPDATE_PUBLIC_KEY", "untrusted comment: minisign public key 4680991A6E3B301F"},
      {"SORVANEL_TELEGRAM_RSA_KEYS", ""},
      {"SORVANEL_WHISPER_MODEL_DIR", ""},
      {"SORVANEL_TELEGRAM_DC_ADDRESSES", "2=host"},
      {"SORVANEL_TELEGRAM_PROXY", ""},
      {"SORVANEL_TELEGRAM_PROXY", "127.0.0.1:1080"},
      {"SORVANEL_FABRIC_RELEASE_API", ""},
      {"SORVANEL_FABRIC_SHA256", "abc"},
      {"SORVANEL_FABRIC_SHA256",
       "sha256:0000000000000000000000000000000000000000000000000000000000"},
      {"SORVANEL_FABRIC_TIMEOUT", "0"},
      {"SORVANEL_FABRIC_TIMEOUT", "-5"},
      {"SORVANEL_FABRIC_TIMEOUT", "10m"},
      {"SORVANEL_FABRIC_TIMEOUT", "999999999"},
      {"SORVANEL_CATCH_UP_MINUTES", "-1"},
      {"SORVANEL_CATCH_UP_MINUTES", "1h"},
      {"SORVANEL_MAX_ANSWER_MESSAGES", "0"},
      {"SORVANEL_MAX_ANSWER_MESSAGES", "many"},
      {"SORVANEL_RECOGNITION_JOBS", "0"},
      {"SORVANEL_FABRIC_JOBS", "all"},
      {"SORVANEL_QUEUE_MAX", "0"},
      {"SORVANEL_TRANSCRIBE_MAX_MINUTES", "0"},
      {"SORVANEL_TRANSCRIBE_MAX_MB", "1.5"},
      {"SORVANEL_CACHE_MAX_MB", "-1"},
      {"SORVANEL_CACHE_MAX_MB", "99999999999"},
      {"SORVANEL_WHISPER_KEEP_LOADED", "-1"},
      {"SORVANEL_WHISPER_KEEP_LOADED", "10m"},
      {"SORVANEL_TRANSCRIBE_MAX_MINUTES", "2h"},
      {"SORVANEL_TRANSCRIBE_MEDIA", ""},
      {"SORVANEL_TRANSCRIBE_MEDIA", "video,photo"},
      {"SORVANEL_TRANSCRIBE_MEDIA", "voice,,round"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "ggml-base.en.bin"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "ggml-base.en.bin=abc"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "=0000000000000000000000000000000000000000"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "a/b=0000000000000000000000000000000000000000"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "x=000000000000000000000000000000000000000g"},
      {"SORVANEL_WHISPER_MODEL_SHA1",
       "x=0000000000000000000000000000000000000000,x=0000000000000000000000000000000000000000"},
      {"SORVANEL_WHISPER_MODEL_SHA1", "x=0000000000000000000000000000000000000000,"},
      {"SORVANEL_WHISPER_SERVER", ""},
      {"SORVANEL_WHISPER_SERVER", "gpu.lan:8080"},
      {"SORVANEL_WHISPER_SERVER", "ftp://gpu.lan"},
      {"SORVANEL_WHISPER_SERVER", "http://"},
      {"SORVANEL_WHISPER_SERVER", "http://gpu.lan/?model=x"},
      {"SORVANEL_WHISPER_SERVER_API", "whisper"},
      {"SORVANEL_WHISPER_SERVER_KEY", ""},
      {"SORVANEL_WHISPER_SERVER_MODEL", " "},
      {"SORVANEL_WHISPER_SERVER_TIMEOUT", "0"},
      {"SORVANEL_WHISPER_SERVER_TIMEOUT", "10m"},
      {"SORVANEL_WHISPER_SERVER_FALLBACK", "remote"},
      {"SORVANEL_WHISPER_SERVER_JOBS", "0"},
      // A SHA-1 where a SHA-256 belongs.
      {"SORVANEL_WHISPER_MODEL_SHA256", "x=0000000000000000000000000000000000000000"},
      {"SORVANEL_WHISPER_MODEL_SHA256", "x"},
      {"SORVANEL_WHISPER_VAD", "yes"},
      {"SORVANEL_WHISPER_VAD_MODEL", ""},
      {"SORVANEL_WHISPER_VAD_MODEL", "../ggml-silero-v6.2.0.bin"},
      {"SORVANEL_WHISPER_VAD_MODEL_URL", ""},
  };
  for (const auto& [name, value] : bad) {
    try {
      with({{name, value}});
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, ARecognitionServerAndItsCompanions) {
  const Settings s = with({
      {"SORVANEL_WHISPER_SERVER", "https://gpu.example/whisper//"},
      {"SORVANEL_WHISPER_SERVER_API", "openai"},
      {"SORVANEL_WHISPER_SERVER_KEY", "sk-secret"},
      {"SORVANEL_WHISPER_SERVER_MODEL", "large-v3"},
      {"SORVANEL_WHISPER_SERVER_TIMEOUT", "90"},
      {"SORVANEL_WHISPER_SERVER_FALLBACK", "none"},
      {"SORVANEL_WHISPER_SERVER_JOBS", "2"},
  });
  EXPECT_EQ(s.whisper_server,
            (WhisperServer{"https://gpu.example/whisper", WhisperServer::Api::openai, "sk-secret",
                           "large-v3", 90, false}));
  EXPECT_EQ(s.whisper_server_jobs, 2);
  WhisperServer plain;
  plain.url = "http://127.0.0.1:8080";
  EXPECT_EQ(with({{"SORVANEL_WHISPER_SERVER", "http://127.0.0.1:8080"}}).whisper_server, plain);
  // The companions are checked without a server, but make none.
  EXPECT_FALSE(with({{"SORVANEL_WHISPER_SERVER_API", "openai"}}).whisper_server);

  // Neither the key nor a password in the address is ever quoted.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"SORVANEL_WHISPER_SERVER_KEY", "sk-se cret"},
           {"SORVANEL_WHISPER_SERVER_KEY", "sk-secret\r\nX-Other: 1"},
           {"SORVANEL_WHISPER_SERVER", "http://user:sk-secret@gpu.example"}}) {
    std::map<std::string, std::string> vars{{"SORVANEL_WHISPER_SERVER", "http://gpu.example"}};
    vars[name] = value;
    try {
      with(vars);
      ADD_FAILURE() << name << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(DcAddresses, ParsesTheList) {
  EXPECT_EQ(parse_dc_addresses(" 1=10.0.0.1:443 , 2=dc.example:80,4=[::1]:4430"),
            (std::map<int, DcAddress>{
                {1, {"10.0.0.1", 443}}, {2, {"dc.example", 80}}, {4, {"::1", 4430}}}));
  EXPECT_TRUE(parse_dc_addresses("").empty());
  EXPECT_TRUE(parse_dc_addresses("  ").empty());
}

TEST(DcAddresses, RefusesBadEntriesWithTheEntryNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"2", "has no \"=\""},
      {"x=1.2.3.4:443", "no positive data centre id"},
      {"0=1.2.3.4:443", "no positive data centre id"},
      {"-1=1.2.3.4:443", "no positive data centre id"},
      {"2=1.2.3.4", "has no port"},
      {"2=:443", "empty host"},
      {"2=1.2.3.4:0", "between 1 and 65535"},
      {"2=1.2.3.4:65536", "between 1 and 65535"},
      {"2=1.2.3.4:+80", "between 1 and 65535"},
      {"2=1.2.3.4:http", "between 1 and 65535"},
      {"2=::1:443", "IPv6 host without brackets"},
      {"2=[::1]443", "without \"]:port\""},
      {"1=a:1,,2=b:2", "is empty"},
      {"1=a:1,", "is empty"},
      {"1=a:1,1=b:2", "names data centre 1 a second time"},
  };
  for (const auto& [list, why] : cases) {
    try {
      parse_dc_addresses(list);
      ADD_FAILURE() << list << " was accepted";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("SORVANEL_TELEGRAM_DC_ADDRESSES: entry \"")) << what;
      EXPECT_NE(what.find(why), std::string::npos) << list << " -> " << what;
    }
  }
}

TEST(TelegramProxy, ParsesTheUrlAndDecodesTheCredentials) {
  const std::pair<const char*, TelegramProxy> cases[] = {
      {"socks5://127.0.0.1:1080", {"127.0.0.1", 1080, "", ""}},
      {" SOCKS5://proxy.example:9050/ ", {"proxy.example", 9050, "", ""}},
      {"socks5://[::1]:1080", {"::1", 1080, "", ""}},
      {"socks5://alice:secret@127.0.0.1:1080", {"127.0.0.1", 1080, "alice", "secret"}},
      // Percent-encoded bytes as in a URL, "+" as it is; an "@" or ":" in the password
      // written plainly still works, the last "@" ends it.
      {"socks5://al%69ce:p%40ss%3A%20w%25rd+@[::1]:1080", {"::1", 1080, "alice", "p@ss: w%rd+"}},
      {"socks5://bob:a:b@c@10.0.0.1:1", {"10.0.0.1", 1, "bob", "a:b@c"}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_telegram_proxy(value), expected) << value;
  }
  const TelegramProxy longest = parse_telegram_proxy("socks5://" + std::string(255, 'u') + ":" +
                                                     std::string(255, 'p') + "@h:1");
  EXPECT_EQ(longest.username.size(), 255u);
  EXPECT_EQ(longest.password.size(), 255u);
}

TEST(TelegramProxy, RefusesWhatItCannotUseAndNeverShowsThePassword) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "is set but empty"},
      {"127.0.0.1:1080", "does not start with socks5://"},
      {"http://127.0.0.1:8080", "only SOCKS5 proxies are supported"},
      {"socks4://127.0.0.1:1080", "names the scheme \"socks4\""},
      {"socks5h://127.0.0.1:1080", "write socks5://"},
      {"tg://proxy?server=1.2.3.4&port=443&secret=hunter2", "MTProxy is not supported"},
      {"https://t.me/proxy?server=1.2.3.4&port=443&secret=hunter2", "MTProxy is not supported"},
      {"socks5://127.0.0.1", "has no port"},
      {"socks5://127.0.0.1:0", "between 1 and 65535"},
      {"socks5://127.0.0.1:70000", "between 1 and 65535"},
      {"socks5://:1080", "empty host"},
      {"socks5://::1:1080", "IPv6 host without brackets"},
      {"socks5://127.0.0.1:1080/path", "something after host:port"},
      {"socks5://alice@127.0.0.1:1080", "a user name but no password"},
      {"socks5://:hunter2@127.0.0.1:1080", "an empty user name"},
      {"socks5://alice:@127.0.0.1:1080", "an empty password"},
      {"socks5://alice:hunter2%4@127.0.0.1:1080", "% in the password"},
      {"socks5://alice:hunter2%zz@127.0.0.1:1080", "% in the password"},
      {"socks5://al%g1ce:hunter2@127.0.0.1:1080", "% in the user name"},
      {"socks5://alice:" + std::string(256, 'h') + "@127.0.0.1:1080",
       "a password longer than 255 bytes"},
      {"socks5://" + std::string(256, 'a') + ":hunter2@127.0.0.1:1080",
       "a user name longer than 255 bytes"},
      // The host left out: what would be the port is the password, and stays unshown.
      {"socks5://alice:hunter2", "between 1 and 65535"},
      {"socks5://alice:hunter2@", "has no port"},
  };
  for (const auto& [value, why] : cases) {
    try {
      with({{"SORVANEL_TELEGRAM_PROXY", value}});
      ADD_FAILURE() << value << " was accepted";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("SORVANEL_TELEGRAM_PROXY ")) << what;
      EXPECT_NE(what.find(why), std::string::npos) << value << " -> " << what;
      EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace sorvanel
