#include "mtproto/handshake/client_handshake.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/factorize.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/handshake/error.hpp"
#include "mtproto/tl/error.hpp"
#include "mtproto/tl/generated/mt.hpp"

namespace mtproto::handshake {
namespace {

namespace mt = tl::mt;

// server_DH_inner_data with a 2048-bit prime and g_a takes 592 encrypted bytes.
constexpr std::size_t kMaxEncryptedAnswer = 1024;
constexpr std::size_t kMaxPqBytes = 8;
constexpr std::size_t kMaxPadding = 15;

std::string hex64(std::int64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(value)));
  return text;
}

const char* step_name(int step) {
  switch (step) {
    case 1:
      return "resPQ";
    case 2:
      return "server_DH_params";
    default:
      return "set_client_DH_params answer";
  }
}

template <class T>
void check_nonces(const T& answer, const std::array<std::uint8_t, 16>& nonce,
                  const std::array<std::uint8_t, 16>& server_nonce, const char* what) {
  if (answer.nonce != nonce)
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         std::string(what) + " carries a wrong nonce");
  if (answer.server_nonce != server_nonce) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         std::string(what) + " carries a wrong server_nonce");
  }
}

bool equal_hash(const tl::Int128& received, const std::array<std::uint8_t, 16>& expected) {
  return crypto::constant_time_equal(received, expected);
}

}  // namespace

ClientHandshake::ClientHandshake(std::vector<crypto::RsaPublicKey> server_keys, std::int32_t dc_id,
                                 ClientHandshakeOptions options)
    : server_keys_(std::move(server_keys)), dc_id_(dc_id), options_(std::move(options)) {
  if (server_keys_.empty())
    throw HandshakeError(HandshakeErrorKind::misuse, "no server RSA key to trust was given");
  if (!options_.make_dh_key_pair) options_.make_dh_key_pair = crypto::generate_dh_key_pair;
}

Bytes ClientHandshake::start() {
  if (step_ != Step::not_started)
    throw HandshakeError(HandshakeErrorKind::misuse, "the handshake was already started");
  nonce_ = crypto::random_array<16>();
  mt::req_pq_multi request;
  request.nonce = nonce_;
  step_ = Step::res_pq;
  return tl::serialize(request);
}

std::optional<Bytes> ClientHandshake::on_answer(ByteView message_data) {
  const int step = static_cast<int>(step_);
  try {
    switch (step_) {
      case Step::res_pq:
        return on_res_pq(message_data);
      case Step::server_dh_params:
        return on_server_dh_params(message_data);
      case Step::dh_answer:
        return on_dh_answer(message_data);
      default:
        throw HandshakeError(HandshakeErrorKind::misuse,
                             "no answer was expected from the server now");
    }
  } catch (const tl::TlError& error) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         std::string("malformed ") + step_name(step) + ": " + error.what());
  } catch (const crypto::CryptoError& error) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         std::string(step_name(step)) + ": " + error.what());
  }
}

const AuthKeyResult& ClientHandshake::result() const {
  if (!result_)
    throw HandshakeError(HandshakeErrorKind::misuse, "the authorization key is not made yet");
  return *result_;
}

Bytes ClientHandshake::on_res_pq(ByteView data) {
  auto res_pq = tl::decode_as<mt::resPQ>(data);
  if (res_pq->nonce != nonce_)
    throw HandshakeError(HandshakeErrorKind::protocol_violation, "resPQ carries a wrong nonce");
  server_nonce_ = res_pq->server_nonce;
  if (res_pq->pq.empty() || res_pq->pq.size() > kMaxPqBytes) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "resPQ has a pq of " + std::to_string(res_pq->pq.size()) + " bytes");
  }
  const crypto::PqFactors factors = crypto::factorize_pq(res_pq->pq);

  const crypto::RsaPublicKey* key = nullptr;
  for (std::int64_t fingerprint : res_pq->server_public_key_fingerprints) {
    auto known = std::find_if(server_keys_.begin(), server_keys_.end(),
                              [&](const auto& k) { return k.fingerprint == fingerprint; });
    if (known != server_keys_.end()) {
      key = &*known;
      break;
    }
  }
  if (key == nullptr) {
    std::string offered;
    for (std::int64_t fingerprint : res_pq->server_public_key_fingerprints) {
      offered += (offered.empty() ? "" : ", ") + hex64(fingerprint);
    }
    throw HandshakeError(HandshakeErrorKind::refused,
                         "the server offers no RSA key we trust (fingerprints: " +
                             (offered.empty() ? std::string("none") : offered) + ")");
  }

  new_nonce_ = crypto::random_array<32>();
  mt::p_q_inner_data_dc inner;
  inner.pq = res_pq->pq;
  inner.p = crypto::big_endian_bytes(factors.p);
  inner.q = crypto::big_endian_bytes(factors.q);
  inner.nonce = nonce_;
  inner.server_nonce = server_nonce_;
  inner.new_nonce = new_nonce_;
  inner.dc = dc_id_;

  mt::req_DH_params request;
  request.nonce = nonce_;
  request.server_nonce = server_nonce_;
  request.p = inner.p;
  request.q = inner.q;
  request.public_key_fingerprint = key->fingerprint;
  request.encrypted_data = crypto::rsa_pad_encrypt(*key, tl::serialize(inner));
  step_ = Step::server_dh_params;
  return tl::serialize(request);
}

Bytes ClientHandshake::on_server_dh_params(ByteView data) {
  auto params = tl::decode_as<mt::Server_DH_Params>(data);
  if (auto* fail = tl::as<mt::server_DH_params_fail>(params)) {
    check_nonces(*fail, nonce_, server_nonce_, "server_DH_params_fail");
    const crypto::Sha1Digest digest = crypto::sha1(new_nonce_);
    std::array<std::uint8_t, 16> expected;
    std::copy(digest.begin() + 4, digest.end(), expected.begin());
    if (!equal_hash(fail->new_nonce_hash, expected)) {
      throw HandshakeError(HandshakeErrorKind::protocol_violation,
                           "server_DH_params_fail carries a wrong new_nonce_hash");
    }
    throw HandshakeError(HandshakeErrorKind::refused,
                         "the server refused the DH parameters request (server_DH_params_fail)");
  }
  auto& ok = static_cast<mt::server_DH_params_ok&>(*params);
  check_nonces(ok, nonce_, server_nonce_, "server_DH_params_ok");
  if (ok.encrypted_answer.size() > kMaxEncryptedAnswer) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "server_DH_params_ok has an encrypted answer of " +
                             std::to_string(ok.encrypted_answer.size()) + " bytes");
  }

  tmp_key_ = crypto::derive_tmp_aes_key(new_nonce_, server_nonce_);
  const crypto::Sha1PrefixedBlock block =
      crypto::decrypt_sha1_prefixed(ok.encrypted_answer, tmp_key_);
  tl::Reader reader(block.body);
  auto inner = tl::read_boxed<mt::server_DH_inner_data>(reader);
  try {
    block.data(reader.position(), kMaxPadding);
  } catch (const crypto::CryptoError&) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "the SHA1 of server_DH_inner_data does not match its contents");
  }
  check_nonces(*inner, nonce_, server_nonce_, "server_DH_inner_data");
  crypto::check_dh_params(inner->g, inner->dh_prime);
  crypto::check_dh_public_value(inner->g_a, inner->dh_prime);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  time_offset_ = std::chrono::seconds(inner->server_time) -
                 std::chrono::duration_cast<std::chrono::seconds>(now);
  g_ = inner->g;
  dh_prime_ = std::move(inner->dh_prime);
  g_a_ = std::move(inner->g_a);
  step_ = Step::dh_answer;
  return make_client_dh_params();
}

Bytes ClientHandshake::make_client_dh_params() {
  crypto::DhKeyPair pair = options_.make_dh_key_pair(g_, dh_prime_);
  crypto::check_dh_public_value(pair.public_value, dh_prime_);
  pending_key_ = crypto::compute_auth_key(g_a_, pair.secret, dh_prime_);

  mt::client_DH_inner_data inner;
  inner.nonce = nonce_;
  inner.server_nonce = server_nonce_;
  inner.retry_id = retry_id_;
  inner.g_b = std::move(pair.public_value);

  mt::set_client_DH_params request;
  request.nonce = nonce_;
  request.server_nonce = server_nonce_;
  request.encrypted_data = crypto::encrypt_sha1_prefixed(tl::serialize(inner), tmp_key_);
  return tl::serialize(request);
}

std::optional<Bytes> ClientHandshake::on_dh_answer(ByteView data) {
  auto answer = tl::decode_as<mt::Set_client_DH_params_answer>(data);
  const crypto::AuthKey& key = *pending_key_;
  if (auto* ok = tl::as<mt::dh_gen_ok>(answer)) {
    check_nonces(*ok, nonce_, server_nonce_, "dh_gen_ok");
    if (!equal_hash(ok->new_nonce_hash1, key.new_nonce_hash(new_nonce_, 1))) {
      throw HandshakeError(HandshakeErrorKind::protocol_violation,
                           "dh_gen_ok carries a wrong new_nonce_hash1");
    }
    result_ =
        AuthKeyResult{key, crypto::initial_server_salt(new_nonce_, server_nonce_), time_offset_};
    step_ = Step::done;
    return std::nullopt;
  }
  if (auto* retry = tl::as<mt::dh_gen_retry>(answer)) {
    check_nonces(*retry, nonce_, server_nonce_, "dh_gen_retry");
    if (!equal_hash(retry->new_nonce_hash2, key.new_nonce_hash(new_nonce_, 2))) {
      throw HandshakeError(HandshakeErrorKind::protocol_violation,
                           "dh_gen_retry carries a wrong new_nonce_hash2");
    }
    if (++retries_ > options_.max_dh_retries) {
      throw HandshakeError(HandshakeErrorKind::refused,
                           "the server asked to retry the DH exchange more than " +
                               std::to_string(options_.max_dh_retries) + " times");
    }
    retry_id_ = static_cast<std::int64_t>(crypto::load_le64(key.aux_hash().data()));
    return make_client_dh_params();
  }
  auto& fail = static_cast<mt::dh_gen_fail&>(*answer);
  check_nonces(fail, nonce_, server_nonce_, "dh_gen_fail");
  if (!equal_hash(fail.new_nonce_hash3, key.new_nonce_hash(new_nonce_, 3))) {
    throw HandshakeError(HandshakeErrorKind::protocol_violation,
                         "dh_gen_fail carries a wrong new_nonce_hash3");
  }
  throw HandshakeError(HandshakeErrorKind::refused,
                       "the server refused the key exchange (dh_gen_fail)");
}

}  // namespace mtproto::handshake
