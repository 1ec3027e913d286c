#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "mtproto/tests/fake_dc/fake_telegram.hpp"

namespace sorvanel::testing {

// The fake Telegram on a thread of its own, for tests of the real program: the program
// connects to it through SORVANEL_TELEGRAM_DC_ADDRESSES and SORVANEL_TELEGRAM_RSA_KEYS, the test
// changes and inspects it through call().
class FakeTelegramThread {
 public:
  FakeTelegramThread();
  ~FakeTelegramThread();

  // Runs `f` on the fake's thread and returns its result.
  template <class F>
  auto call(F f) -> decltype(f(std::declval<fake_dc::FakeTelegram&>())) {
    using R = decltype(f(*telegram_));
    std::packaged_task<R()> task([&] { return f(*telegram_); });
    std::future<R> result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // The two settings pointing the program at the fake; the key file goes into `dir`.
  std::map<std::string, std::string> environment(const std::filesystem::path& dir);

  // Writes a session file signed in as `user_id` on data centre `dc`, as an earlier run
  // would have left it.
  void write_signed_in_session(const std::filesystem::path& path, std::int64_t user_id, int dc = 2);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<fake_dc::FakeTelegram> telegram_;
  std::thread thread_;
};

}  // namespace sorvanel::testing
