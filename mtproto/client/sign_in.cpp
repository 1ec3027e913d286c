// Signing in and out (login code, two-step-verification password, log-out), whether the session
// is signed in, and the signed-in account itself (get_me).
#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

asio::awaitable<Chat> ClientImpl::signed_in(const api::User* user) {
  const auto* u = tl::as<api::user>(user);
  if (u == nullptr) unexpected(user, "the sign-in");
  entities_.add_user(*u);
  Chat me = entities_.chat_or_bare({ChatKind::user, u->id});
  me.self = true;
  entities_.add(me);
  set_self(me);
  config_->session->set_user(storage::UserRecord{me.id, home_dc_, me.bot});
  if (home_) home_->key_signed_in();
  co_await load_update_state(false);
  co_return me;
}

asio::awaitable<bool> Client::is_authorized() {
  bool unauthorized = false;
  try {
    co_await impl_->load_update_state(true);
  } catch (const sender::RpcError& e) {
    if (e.code != 401) throw;
    unauthorized = true;
  }
  co_return !unauthorized;
}

asio::awaitable<LoginToken> Client::request_login_code(std::string phone) {
  api::auth_sendCode request;
  request.phone_number = phone;
  request.api_id = impl_->config().api_id;
  request.api_hash = impl_->config().api_hash;
  request.settings = tl::make<api::codeSettings>();
  auto sent = co_await impl_->invoke(request);
  const auto* code = tl::as<api::auth_sentCode>(sent);
  if (code == nullptr) unexpected(sent.get(), "auth.sendCode");
  co_return LoginToken{std::move(phone), code->phone_code_hash};
}

asio::awaitable<SignInResult> Client::sign_in(const LoginToken& token, std::string code) {
  api::auth_signIn request;
  request.phone_number = token.phone;
  request.phone_code_hash = token.phone_code_hash;
  request.phone_code = std::move(code);
  tl::Ptr<api::auth_Authorization> answer;
  bool password_needed = false;
  try {
    answer = co_await impl_->invoke(request);
  } catch (const sender::RpcError& e) {
    if (e.message != "SESSION_PASSWORD_NEEDED") throw;
    password_needed = true;
  }
  if (password_needed) {
    PasswordToken password = co_await password_token();
    co_return PasswordRequired{std::move(password)};
  }
  if (tl::as<api::auth_authorizationSignUpRequired>(answer) != nullptr) {
    throw ClientError(
        ClientErrorKind::sign_up_required,
        "sign up required: the phone number " + token.phone + " has no Telegram account");
  }
  const auto* auth = tl::as<api::auth_authorization>(answer);
  if (auth == nullptr) unexpected(answer.get(), "auth.signIn");
  // Not inside the braces: GCC 12 mishandles co_await in an aggregate initializer.
  Chat me = co_await impl_->signed_in(auth->user.get());
  co_return SignedIn{std::move(me)};
}

asio::awaitable<Chat> Client::check_password(const PasswordToken& token, std::string password) {
  const SrpProof proof = compute_srp_proof(token.srp, password);
  auto check = tl::make<api::inputCheckPasswordSRP>();
  check->srp_id = proof.srp_id;
  check->A = proof.A;
  check->M1 = proof.M1;
  api::auth_checkPassword request;
  request.password = std::move(check);
  auto answer = co_await impl_->invoke(request);
  const auto* auth = tl::as<api::auth_authorization>(answer);
  if (auth == nullptr) unexpected(answer.get(), "auth.checkPassword");
  co_return co_await impl_->signed_in(auth->user.get());
}

asio::awaitable<PasswordToken> Client::password_token() {
  auto password = co_await impl_->invoke(api::account_getPassword{});
  const auto* p = tl::as<api::account_password>(password);
  if (p == nullptr) unexpected(password.get(), "account.getPassword");
  co_return PasswordToken{srp_parameters_of(*p), p->hint};
}

asio::awaitable<void> Client::sign_out() {
  co_await impl_->invoke(api::auth_logOut{});
}

asio::awaitable<Chat> Client::get_me() {
  api::users_getUsers request;
  request.id.push_back(tl::make<api::inputUserSelf>());
  auto users = co_await impl_->invoke(request);
  if (users.empty() || tl::as<api::user>(users.front()) == nullptr) {
    unexpected(users.empty() ? nullptr : users.front().get(), "users.getUsers");
  }
  const std::int64_t id = tl::as<api::user>(users.front())->id;
  impl_->entities().add_users(users);
  Chat me = impl_->entities().chat_or_bare({ChatKind::user, id});
  me.self = true;
  impl_->entities().add(me);
  impl_->set_self(me);
  co_return me;
}

}  // namespace mtproto::client
