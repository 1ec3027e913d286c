/*
 * Answers the unencrypted messages of MTProto's key exchange as a server would, one request in and
 * one serialized reply out. Control enters at on_message, which picks a step by constructor id and
 * current phase. The first step draws pq, the second decrypts the client's new_nonce and offers DH
 * parameters, and the third computes the auth key and publishes it as the result. The steps share
 * one State, so each checks its request against the nonces and factors stored before it. A
 * configured fault spoils an outgoing answer or ends the exchange with a failure answer, while
 * broken requests throw std::runtime_error.
 */
#include "mtproto/tests/fake_dc/handshake_responder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/factorize.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tl/error.hpp"
#include "mtproto/tl/generated/mt.hpp"

namespace fake_dc {
namespace {

namespace crypto = mtproto::crypto;
namespace tl = mtproto::tl;
namespace mt = mtproto::tl::mt;
using crypto::Bytes;
using crypto::ByteView;

// req_pq#60469778, the request older clients start with; the service schema has only
// req_pq_multi, whose body is the same single nonce.
constexpr std::uint32_t kReqPqId = 0x60469778;
// The forged prime below is built around this value: it keeps the remainder mod 3 that g = 3
// demands, so another generator would need another construction.
constexpr std::int32_t kGenerator = 3;  // Telegram's g for its prime
constexpr std::size_t kMaxClientDhData = 1024;
// Padding up to a 16-byte AES block never takes more than 15 bytes.
constexpr std::size_t kMaxPadding = 15;

// Throws a plain runtime_error, so the CryptoError and TlError handlers in this file let it pass
// and the prefix is added once.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("handshake: " + what);
}

// Draws odd candidates from [low, high) until one is prime. Setting the lowest bit cannot leave
// the range as long as `high` is even, as the powers of two passed here are.
std::uint64_t random_prime(std::uint64_t low, std::uint64_t high) {
  for (;;) {
    std::uint64_t n = (low + crypto::random_u64() % (high - low)) | 1;
    if (crypto::is_prime_u64(n)) return n;
  }
}

// A template because the TL messages are unrelated types that merely share these two field names.
// `what` names the offending message in the error.
template <class T>
void check_nonces(const T& message, const tl::Int128& nonce, const tl::Int128& server_nonce,
                  const char* what) {
  if (message.nonce != nonce) fail(std::string(what) + " carries a wrong nonce");
  if (message.server_nonce != server_nonce) {
    fail(std::string(what) + " carries a wrong server_nonce");
  }
}

// A 2048-bit composite that still meets g = 3's condition (p mod 3 = 2), so that only the
// primality check can catch it: Telegram's prime plus a multiple of 6, divisible by 5.
Bytes composite_prime() {
  crypto::BigNum p = crypto::BigNum::from_bytes(crypto::telegram_dh_prime());
  const crypto::BigNum six = crypto::BigNum::from_word(6);
  // Each step of 6 keeps p odd and p mod 3 unchanged, and moves p mod 5 by one, so a multiple of 5
  // turns up within five steps.
  do {
    p = p + six;
  } while (p.mod_word(5) != 0);
  return p.to_bytes(256);
}

// g_a one above the top of the safe range, dh_prime - 2^1984.
Bytes g_a_above_range() {
  crypto::BigNum p = crypto::BigNum::from_bytes(crypto::telegram_dh_prime());
  crypto::BigNum one = crypto::BigNum::from_word(1);
  return (p - crypto::shift_left(one, 2048 - 64) + one).to_bytes(256);
}

// SHA1(data) + data + padding under the temporary key, with the hash spoilt.
Bytes encrypt_with_wrong_hash(ByteView data, const crypto::TmpAesKey& key) {
  const std::size_t unpadded = 20 + data.size();
  // The outer % 16 avoids a whole extra block when the length already fits. With 100 bytes of
  // data, unpadded is 120 and 8 zero bytes bring the block to 128.
  Bytes block(unpadded + (16 - unpadded % 16) % 16);
  crypto::Sha1Digest hash = crypto::sha1(data);
  // One flipped bit is enough: the block still decrypts to intact data, and only the comparison
  // with its SHA1 fails.
  hash[0] ^= 1;
  std::copy(hash.begin(), hash.end(), block.begin());
  std::copy(data.begin(), data.end(), block.begin() + 20);
  crypto::aes_ige_encrypt_in_place(block, key.key, key.iv);
  return block;
}

}  // namespace

struct HandshakeResponder::State {
  // The step whose request is awaited. After `done` only a new req_pq is accepted.
  enum class Phase { req_pq, req_dh_params, set_client_dh_params, done };

  std::vector<crypto::RsaPrivateKey> keys;
  // Parallel to `keys`: the index of a fingerprint found here selects the private key.
  std::vector<std::int64_t> fingerprints;
  int dc_id;
  HandshakeResponderOptions options;

  Phase phase = Phase::req_pq;
  tl::Int128 nonce{};
  tl::Int128 server_nonce{};
  std::uint64_t p = 0, q = 0;
  tl::Int256 new_nonce{};
  crypto::TmpAesKey tmp_key{};
  // The true prime, kept even when a forged one is sent, since the auth key is computed with it.
  Bytes dh_prime;
  crypto::DhKeyPair dh;
  // The retry_id the next client_DH_inner_data must carry: 0 on the first attempt, then taken from
  // the key that was turned down.
  std::int64_t expected_retry_id = 0;
  bool retried = false;
  // Counts the client's DH answers that passed every check, so an exchange with one forced retry
  // ends at 2.
  int dh_attempts = 0;
  std::optional<HandshakeResult> result;

  // A new exchange starts afresh (req_pq may come again on the same connection).
  void restart() {
    // The nonces, factors and keys are left alone here, because the steps that follow overwrite
    // them before they are used.
    phase = Phase::req_pq;
    retried = false;
    expected_retry_id = 0;
    dh_attempts = 0;
    result.reset();
  }
  Bytes on_req_pq(tl::Reader& reader);
  Bytes on_req_dh_params(ByteView body);
  Bytes on_set_client_dh_params(ByteView body);

  // The p_q_inner_data at the front of `reader`, checked against this exchange.
  void accept_inner_data(tl::Reader& reader);
  // Decrypts with either RSA scheme and leaves the client's new_nonce in the state.
  void decrypt_inner_data(const crypto::RsaPrivateKey& key, ByteView encrypted_data);
};

Bytes HandshakeResponder::State::on_req_pq(tl::Reader& reader) {
  // Skips the constructor id, which on_message has only peeked at.
  reader.read_u32();
  restart();
  nonce = reader.read_int128();
  server_nonce = crypto::random_array<16>();
  // The ranges do not overlap, so p < q always holds, as the protocol wants, and the product stays
  // below 2^63.
  p = random_prime(std::uint64_t{1} << 30, std::uint64_t{1} << 31);
  q = random_prime(std::uint64_t{1} << 31, std::uint64_t{1} << 32);

  mt::resPQ answer;
  answer.nonce = nonce;
  // Only the answer is altered. The state keeps the true nonce, and the other faults follow the
  // same pattern.
  if (options.fault == HandshakeFault::wrong_nonce) answer.nonce[0] ^= 1;
  answer.server_nonce = server_nonce;
  // The faulty value is q alone, a prime, so the client finds no two factors in it.
  answer.pq = crypto::big_endian_bytes(options.fault == HandshakeFault::bad_pq ? q : p * q);
  answer.server_public_key_fingerprints = fingerprints;
  if (options.fault == HandshakeFault::unknown_fingerprint) {
    for (auto& fingerprint : answer.server_public_key_fingerprints) fingerprint ^= 1;
  }
  phase = Phase::req_dh_params;
  return tl::serialize(answer);
}

void HandshakeResponder::State::accept_inner_data(tl::Reader& reader) {
  auto inner = tl::read_boxed<mt::P_Q_inner_data>(reader);
  // The three constructors share their leading fields; only _dc and _temp_dc add to them.
  auto check = [&](const auto& data) {
    if (data.pq != crypto::big_endian_bytes(p * q) || data.p != crypto::big_endian_bytes(p) ||
        data.q != crypto::big_endian_bytes(q)) {
      fail("p_q_inner_data does not carry the pq, p and q of this exchange");
    }
    check_nonces(data, nonce, server_nonce, "p_q_inner_data");
    // Stored only after the checks above, since the temporary AES key is derived from it.
    new_nonce = data.new_nonce;
  };
  if (auto* with_dc = tl::as<mt::p_q_inner_data_dc>(inner)) {
    if (with_dc->dc != dc_id) {
      fail("p_q_inner_data_dc names data centre " + std::to_string(with_dc->dc) + ", this is " +
           std::to_string(dc_id));
    }
    check(*with_dc);
  } else if (auto* legacy = tl::as<mt::p_q_inner_data>(inner)) {
    check(*legacy);
  } else {
    fail("temporary keys (p_q_inner_data_temp_dc) are not offered here");
  }
}

void HandshakeResponder::State::decrypt_inner_data(const crypto::RsaPrivateKey& key,
                                                   ByteView encrypted_data) {
  std::string rsa_pad_error;
  try {
    // A CryptoError here means the block is not in this scheme. Data that decrypts but has wrong
    // contents fails with another exception type and is not tried again below.
    const auto data_with_padding = crypto::rsa_pad_decrypt(key, encrypted_data);
    tl::Reader reader(data_with_padding);
    accept_inner_data(reader);
    return;
  } catch (const crypto::CryptoError& error) {
    rsa_pad_error = error.what();  // not RSA_PAD: try the older scheme
  }
  crypto::Sha1PrefixedBlock block;
  try {
    block = crypto::rsa_legacy_decrypt(key, encrypted_data);
  } catch (const crypto::CryptoError& error) {
    fail("encrypted_data is neither RSA_PAD (" + rsa_pad_error + ") nor the older scheme (" +
         error.what() + ")");
  }
  tl::Reader reader(block.body);
  accept_inner_data(reader);
  // The older scheme does not state the data's length, so the hash can be checked only once
  // parsing has shown where the data ends. Padding of any length within the block is accepted.
  block.data(reader.position(), block.body.size());  // checks the SHA1
}

Bytes HandshakeResponder::State::on_req_dh_params(ByteView body) {
  auto request = tl::decode_as<mt::req_DH_params>(body);
  check_nonces(*request, nonce, server_nonce, "req_DH_params");
  if (request->p != crypto::big_endian_bytes(p) || request->q != crypto::big_endian_bytes(q)) {
    fail("req_DH_params does not carry the factors of pq");
  }
  // Searches the true fingerprints, so a client that picks one of the altered ones from the
  // unknown_fingerprint fault is turned away here.
  auto known = std::find(fingerprints.begin(), fingerprints.end(), request->public_key_fingerprint);
  if (known == fingerprints.end()) fail("req_DH_params names an RSA key this server lacks");
  if (request->encrypted_data.empty() || request->encrypted_data.size() > 256) {
    fail("req_DH_params has encrypted_data of " + std::to_string(request->encrypted_data.size()) +
         " bytes");
  }
  decrypt_inner_data(keys[static_cast<std::size_t>(known - fingerprints.begin())],
                     request->encrypted_data);
  // Must follow the decryption, which is what supplies new_nonce.
  tmp_key = crypto::derive_tmp_aes_key(new_nonce, server_nonce);

  if (options.fault == HandshakeFault::dh_params_fail) {
    mt::server_DH_params_fail answer;
    answer.nonce = nonce;
    answer.server_nonce = server_nonce;
    const crypto::Sha1Digest digest = crypto::sha1(new_nonce);
    // new_nonce_hash is the last 16 of the digest's 20 bytes, hence the offset of 4.
    std::copy(digest.begin() + 4, digest.end(), answer.new_nonce_hash.begin());
    phase = Phase::done;
    return tl::serialize(answer);
  }

  dh_prime.assign(crypto::telegram_dh_prime().begin(), crypto::telegram_dh_prime().end());
  // A secret given in the options makes the server's half of the exchange repeatable; otherwise a
  // new one is drawn for each request.
  dh = options.dh_secret.empty()
           ? crypto::generate_dh_key_pair(kGenerator, dh_prime)
           : crypto::dh_key_pair_from_secret(kGenerator, dh_prime, options.dh_secret);

  mt::server_DH_inner_data inner;
  inner.nonce = nonce;
  inner.server_nonce = server_nonce;
  inner.g = kGenerator;
  inner.dh_prime = options.fault == HandshakeFault::bad_dh_prime ? composite_prime() : dh_prime;
  inner.g_a =
      options.fault == HandshakeFault::g_a_out_of_range ? g_a_above_range() : dh.public_value;
  // The skew moves only the server_time the client is told.
  const auto now = std::chrono::system_clock::now() + options.clock_skew;
  inner.server_time = static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const Bytes inner_bytes = tl::serialize(inner);

  mt::server_DH_params_ok answer;
  answer.nonce = nonce;
  answer.server_nonce = server_nonce;
  if (options.fault == HandshakeFault::wrong_server_nonce) answer.server_nonce[0] ^= 1;
  answer.encrypted_answer = options.fault == HandshakeFault::wrong_answer_hash
                                ? encrypt_with_wrong_hash(inner_bytes, tmp_key)
                                : crypto::encrypt_sha1_prefixed(inner_bytes, tmp_key);
  phase = Phase::set_client_dh_params;
  return tl::serialize(answer);
}

Bytes HandshakeResponder::State::on_set_client_dh_params(ByteView body) {
  auto request = tl::decode_as<mt::set_client_DH_params>(body);
  check_nonces(*request, nonce, server_nonce, "set_client_DH_params");
  if (request->encrypted_data.size() > kMaxClientDhData) {
    fail("set_client_DH_params has encrypted_data of " +
         std::to_string(request->encrypted_data.size()) + " bytes");
  }
  const crypto::Sha1PrefixedBlock block =
      crypto::decrypt_sha1_prefixed(request->encrypted_data, tmp_key);
  tl::Reader reader(block.body);
  auto inner = tl::read_boxed<mt::client_DH_inner_data>(reader);
  // Verifies the SHA1 over exactly the parsed bytes and limits the padding, before any inner field
  // is trusted.
  block.data(reader.position(), kMaxPadding);
  check_nonces(*inner, nonce, server_nonce, "client_DH_inner_data");
  if (inner->retry_id != expected_retry_id) {
    fail("client_DH_inner_data has retry_id " + std::to_string(inner->retry_id) + ", expected " +
         std::to_string(expected_retry_id));
  }
  const crypto::AuthKey key = crypto::compute_auth_key(inner->g_b, dh.secret, dh_prime);
  ++dh_attempts;

  // Comes before the dh_gen_fail fault, so with both set the client is first asked to retry and
  // then refused. The phase stays as it is, which lets the second set_client_DH_params in, and the
  // server's own DH secret is reused for it.
  if (options.force_retry_once && !retried) {
    retried = true;
    // The client derives the same 8 bytes from the key it computed, which ties its retry to this
    // attempt.
    expected_retry_id = static_cast<std::int64_t>(crypto::load_le64(key.aux_hash().data()));
    mt::dh_gen_retry answer;
    answer.nonce = nonce;
    answer.server_nonce = server_nonce;
    answer.new_nonce_hash2 = key.new_nonce_hash(new_nonce, 2);
    return tl::serialize(answer);
  }
  phase = Phase::done;
  if (options.fault == HandshakeFault::dh_gen_fail) {
    mt::dh_gen_fail answer;
    answer.nonce = nonce;
    answer.server_nonce = server_nonce;
    answer.new_nonce_hash3 = key.new_nonce_hash(new_nonce, 3);
    return tl::serialize(answer);
  }
  // Set only on the dh_gen_ok path, and also under wrong_new_nonce_hash: a result here does not
  // show that the client accepted the key.
  result = HandshakeResult{key.bytes(), crypto::initial_server_salt(new_nonce, server_nonce)};
  mt::dh_gen_ok answer;
  answer.nonce = nonce;
  answer.server_nonce = server_nonce;
  // The number 1, 2 or 3 mixed into the hash tells ok, retry and fail apart, so one answer's hash
  // cannot pass for another's.
  answer.new_nonce_hash1 = key.new_nonce_hash(new_nonce, 1);
  if (options.fault == HandshakeFault::wrong_new_nonce_hash) answer.new_nonce_hash1[0] ^= 1;
  return tl::serialize(answer);
}

HandshakeResponder::HandshakeResponder(std::vector<crypto::RsaPrivateKey> keys, int dc_id,
                                       HandshakeResponderOptions options)
    : state_(std::make_unique<State>()) {
  if (keys.empty()) throw std::invalid_argument("HandshakeResponder needs an RSA key");
  // Runs before the keys are moved away, in the same order, so both lists stay aligned.
  for (const auto& key : keys) state_->fingerprints.push_back(key.public_key().fingerprint);
  state_->keys = std::move(keys);
  state_->dc_id = dc_id;
  state_->options = std::move(options);
}

// Defaulted here rather than in the header because State is a complete type only in this file. A
// moved-from responder holds no state and may only be destroyed or assigned to.
HandshakeResponder::~HandshakeResponder() = default;
HandshakeResponder::HandshakeResponder(HandshakeResponder&&) noexcept = default;
HandshakeResponder& HandshakeResponder::operator=(HandshakeResponder&&) noexcept = default;

std::vector<std::uint8_t> HandshakeResponder::on_message(std::span<const std::uint8_t> body) {
  using Phase = State::Phase;
  State& s = *state_;
  tl::Reader reader(body);
  try {
    // Peeking sits inside the try so that a body too short for an id is reported as malformed too.
    const std::uint32_t id = reader.peek_u32();
    // Taken in every phase, since a client may start over at any time; the other two requests must
    // match the phase.
    if (id == kReqPqId || id == mt::req_pq_multi::ID) return s.on_req_pq(reader);
    if (id == mt::req_DH_params::ID && s.phase == Phase::req_dh_params) {
      return s.on_req_dh_params(body);
    }
    if (id == mt::set_client_DH_params::ID && s.phase == Phase::set_client_dh_params) {
      return s.on_set_client_dh_params(body);
    }
    fail("unexpected unencrypted message " + tl::describe_constructor(id));
  } catch (const tl::TlError& error) {
    fail(std::string("malformed message: ") + error.what());
  } catch (const crypto::CryptoError& error) {
    fail(error.what());
  }
}

// Empty until dh_gen_ok has been produced, and empty again once a new req_pq arrives.
std::optional<HandshakeResult> HandshakeResponder::result() const {
  return state_->result;
}

int HandshakeResponder::dh_attempts() const {
  return state_->dh_attempts;
}

}  // namespace fake_dc
