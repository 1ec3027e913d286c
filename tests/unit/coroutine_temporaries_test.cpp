// How GCC 12 treats the temporaries that our coroutines hand to the coroutines they await.
// Several call sites pass std::string(...), a concatenation or opt.value_or(...) straight into
// a co_await expression; this guards that each such temporary is made and destroyed exactly
// once, also when the callee suspends or throws.
//
// Two forms are not safe under GCC 12.2 (both were seen to destroy a temporary twice, a
// double free for one that owns memory) and are therefore never written in this project:
//   - a lambda with captures written inside the co_await expression
//       co_await run_blocking([c = std::string("x")](...) {...});   // name the lambda first
//   - a conditional operator whose arms make temporaries in the co_await's full expression
//       co_await take(flag ? Counted("a") : Counted("b"));            // decide into a local
// A co_await in an if or loop condition, or in a braced initialiser, is avoided as well.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "unit/handler_fixture.hpp"

namespace sorvanel::testing {
namespace {

namespace asio = boost::asio;

// Counts its constructions and destructions and notices a second destruction of one object.
struct Counted {
  static inline int made = 0;
  static inline int destroyed = 0;
  static inline int misused = 0;  // destroyed or copied after its destruction

  static constexpr unsigned alive = 0xA11CE;
  static constexpr unsigned dead = 0xDEAD;

  unsigned state = alive;
  std::string payload;  // owns heap memory, so a double destruction may also crash

  explicit Counted(std::string text) : payload(std::move(text)) { ++made; }
  Counted(const Counted& other) : payload(other.payload) { copied_from(other); }
  Counted(Counted&& other) noexcept : payload(std::move(other.payload)) { copied_from(other); }
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (state != alive) ++misused;
    state = dead;
    ++destroyed;
  }

  static void reset() { made = destroyed = misused = 0; }

 private:
  void copied_from(const Counted& other) {
    if (other.state != alive) ++misused;
    ++made;
  }
};

// A real suspension, so that the temporaries must outlive a trip through the event loop.
asio::awaitable<void> hop() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<std::size_t> take(Counted c) {
  co_await hop();
  co_return c.payload.size();
}

asio::awaitable<std::size_t> take_ref(const Counted& c) {
  co_await hop();
  co_return c.payload.size();
}

asio::awaitable<std::size_t> take_then_throw(Counted c) {
  co_await hop();
  throw std::runtime_error(c.payload);
}

template <typename F>
asio::awaitable<std::size_t> call(F f) {
  co_await hop();
  co_return f();
}

Counted made_by_function(std::string text) {
  return Counted(std::move(text));
}

TEST(CoroutineTemporaries, AreDestroyedExactlyOnce) {
  struct Case {
    const char* form;
    std::size_t (*await)();
  };
  // Each case awaits one form in a fresh coroutine and returns what the callee saw.
  static const std::string middle = "mid";
  static const std::optional<Counted> none;
  static const std::optional<Counted> some(std::in_place, "kept");
  const Case cases[] = {
      {"take(Counted(\"abc\"))",
       [] {
         return run(
             []() -> asio::awaitable<std::size_t> { co_return co_await take(Counted("abc")); }());
       }},
      {"take(made_by_function(...))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(made_by_function("abcd"));
         }());
       }},
      {"take(Counted(\"a\" + s + \"b\"))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(Counted("a" + middle + "b"));
         }());
       }},
      {"take(Counted(std::string(...)))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(Counted(std::string("abcdef", 5)));
         }());
       }},
      {"take(empty.value_or(Counted(...)))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(none.value_or(Counted("default")));
         }());
       }},
      {"take(set.value_or(Counted(...)))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(some.value_or(Counted("default")));
         }());
       }},
      {"take_ref(Counted(...))",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take_ref(Counted("ref"));
         }());
       }},
      {"two awaits in one expression",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           co_return co_await take(Counted("a")) + co_await take(Counted("bc"));
         }());
       }},
      {"a callee that throws",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           try {
             co_await take_then_throw(Counted("boom"));
           } catch (const std::runtime_error& e) {
             co_return std::string(e.what()).size();
           }
           co_return 0;
         }());
       }},
      {"a named lambda moved in",
       [] {
         return run([]() -> asio::awaitable<std::size_t> {
           auto work = [c = Counted("captured")] { return c.payload.size(); };
           co_return co_await call(std::move(work));
         }());
       }},
  };
  const std::size_t expected[] = {3, 4, 5, 5, 7, 4, 3, 3, 4, 8};
  static_assert(std::size(cases) == std::size(expected));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].form);
    Counted::reset();
    EXPECT_EQ(cases[i].await(), expected[i]);
    EXPECT_EQ(Counted::made, Counted::destroyed);
    EXPECT_EQ(Counted::misused, 0);
  }
}

}  // namespace
}  // namespace sorvanel::testing
