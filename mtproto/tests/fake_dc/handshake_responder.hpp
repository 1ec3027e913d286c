// The data centre's side of authorization key creation, for the fake data centre: one
// responder per connection answers the unencrypted messages (auth_key_id 0) until a key is made.
// It speaks with current clients (req_pq_multi, RSA_PAD with p_q_inner_data_dc) and with older
// ones such as Telethon 1.25 (req_pq, the SHA1-padded RSA scheme with p_q_inner_data), and
// checks everything a client sends the way a real server must.
//
// For the client's tests it can also misbehave on purpose: answer with a wrong nonce, offer
// an unknown key, send unsafe Diffie-Hellman values or a wrong hash, ask for a retry or refuse.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/rsa_private.hpp"

namespace fake_dc {

struct HandshakeResult {
  std::array<std::uint8_t, 256> auth_key;
  std::int64_t server_salt;
};

// Ways to break the protocol, one per test of the client's checks.
enum class HandshakeFault {
  none,
  wrong_nonce,           // resPQ echoes a different nonce
  unknown_fingerprint,   // resPQ offers only a key the client does not know
  bad_pq,                // resPQ's pq is a prime, not a product of two primes
  wrong_server_nonce,    // server_DH_params_ok carries another server_nonce
  wrong_answer_hash,     // the SHA1 in front of server_DH_inner_data does not match
  bad_dh_prime,          // dh_prime is not a safe prime
  g_a_out_of_range,      // g_a just above dh_prime - 2^1984
  dh_params_fail,        // server_DH_params_fail instead of the DH parameters
  wrong_new_nonce_hash,  // dh_gen_ok with a wrong new_nonce_hash1
  dh_gen_fail,           // the server refuses with dh_gen_fail
};

struct HandshakeResponderOptions {
  // Answer the first set_client_DH_params with dh_gen_retry (the client must send a new g_b
  // with retry_id = the aux hash of the key it had computed).
  bool force_retry_once = false;
  HandshakeFault fault = HandshakeFault::none;
  // Added to the server_time the client receives (the client keeps it as its time offset).
  std::chrono::seconds clock_skew{0};
  // The server's DH secret a, big-endian; random when empty (tests pin it).
  mtproto::crypto::Bytes dh_secret;
};

class HandshakeResponder {
 public:
  // `keys`: the server's RSA key pairs (resPQ offers all of them). `dc_id`: the number that
  // p_q_inner_data_dc must carry.
  HandshakeResponder(std::vector<mtproto::crypto::RsaPrivateKey> keys, int dc_id,
                     HandshakeResponderOptions options = {});
  ~HandshakeResponder();
  HandshakeResponder(HandshakeResponder&&) noexcept;
  HandshakeResponder& operator=(HandshakeResponder&&) noexcept;

  // `body`: an unencrypted message's message_data (after auth_key_id, msg_id, length).
  // Returns the reply's message_data to send unencrypted; throws std::runtime_error (with a
  // message saying what was wrong) on a protocol error, after which the connection should go.
  std::vector<std::uint8_t> on_message(std::span<const std::uint8_t> body);

  // Set once dh_gen_ok was produced.
  std::optional<HandshakeResult> result() const;
  // How many set_client_DH_params messages were answered (tests of the retry path).
  int dh_attempts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fake_dc
