// The client's side of authorization key creation as a state machine without I/O: it makes
// each request and checks each answer of the server, as the protocol's security guidelines
// demand. create_auth_key() (create_auth_key.hpp) runs it over a connection.
//
//   req_pq_multi -> resPQ                    nonce echoed, pq factorised, a trusted key offered
//   req_DH_params (RSA_PAD of p_q_inner_data_dc)
//                -> server_DH_params_ok      nonces, SHA1 of the answer, dh_prime, g, g_a,
//                                            server_time (gives the time offset)
//   set_client_DH_params -> dh_gen_ok        new_nonce_hash1 matches: done
//                        -> dh_gen_retry     new_nonce_hash2 matches: new b, retry_id = aux hash
//                        -> dh_gen_fail      new_nonce_hash3 matches: the server refused
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/rsa.hpp"

namespace mtproto::handshake {

using crypto::Bytes;
using crypto::ByteView;

struct AuthKeyResult {
  crypto::AuthKey auth_key;
  std::int64_t server_salt = 0;  // the first salt: new_nonce[0..8) XOR server_nonce[0..8)
  // Server time minus local time, from server_DH_inner_data.server_time.
  std::chrono::seconds time_offset{0};
};

struct ClientHandshakeOptions {
  // dh_gen_retry answers accepted before giving up.
  int max_dh_retries = 5;
  // Makes the client's secret b and g_b; tests substitute fixed values.
  std::function<crypto::DhKeyPair(std::int32_t g, ByteView dh_prime)> make_dh_key_pair;
};

class ClientHandshake {
 public:
  // `dc_id` goes into p_q_inner_data_dc: the data centre number, +10000 for test servers,
  // negative for media-only ones.
  ClientHandshake(std::vector<crypto::RsaPublicKey> server_keys, std::int32_t dc_id,
                  ClientHandshakeOptions options = {});

  // The first request (req_pq_multi), as message_data.
  Bytes start();
  // Checks the server's answer to the last request and returns the next request, or nothing
  // once the key is made (then result() holds it). HandshakeError on any bad answer.
  std::optional<Bytes> on_answer(ByteView message_data);

  bool finished() const noexcept { return result_.has_value(); }
  const AuthKeyResult& result() const;  // HandshakeError before the end
  // Known once server_DH_inner_data arrived; zero before.
  std::chrono::seconds time_offset() const noexcept { return time_offset_; }

 private:
  enum class Step { not_started, res_pq, server_dh_params, dh_answer, done };

  Bytes on_res_pq(ByteView data);
  Bytes on_server_dh_params(ByteView data);
  std::optional<Bytes> on_dh_answer(ByteView data);
  // The next set_client_DH_params with a fresh b (also after dh_gen_retry).
  Bytes make_client_dh_params();

  std::vector<crypto::RsaPublicKey> server_keys_;
  std::int32_t dc_id_;
  ClientHandshakeOptions options_;
  Step step_ = Step::not_started;

  std::array<std::uint8_t, 16> nonce_{};
  std::array<std::uint8_t, 16> server_nonce_{};
  std::array<std::uint8_t, 32> new_nonce_{};
  crypto::TmpAesKey tmp_key_{};
  std::int32_t g_ = 0;
  Bytes dh_prime_;
  Bytes g_a_;
  std::int64_t retry_id_ = 0;
  int retries_ = 0;
  std::optional<crypto::AuthKey> pending_key_;  // the key of the last set_client_DH_params
  std::chrono::seconds time_offset_{0};
  std::optional<AuthKeyResult> result_;
};

}  // namespace mtproto::handshake
