// The two-step-verification proof against Telethon's password module, given the same server
// parameters and the same secret a.
#include "mtproto/client/srp.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "mtproto/client/error.hpp"
#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace {

using namespace mtproto;
using namespace mtproto::crypto::test;
using mtproto::crypto::Bytes;

// Prints Telethon's A and M1 for the parameters on stdin (hex lines: salt1, salt2, p, B, a,
// then the password in UTF-8 hex), with os.urandom replaced to give a.
const char* kScript = R"PY(
import sys, os
from telethon import password
from telethon.tl import types
salt1, salt2, p, B, a, pw = [bytes.fromhex(l.strip()) for l in sys.stdin.read().split()]
password.os.urandom = lambda n: a
algo = types.PasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow(
    salt1=salt1, salt2=salt2, g=3, p=p)
request = types.account.Password(
    new_algo=types.PasswordKdfAlgoUnknown(), new_secure_algo=types.SecurePasswordKdfAlgoUnknown(),
    secure_random=b'', has_password=True, current_algo=algo, srp_B=B, srp_id=77)
check = password.compute_check(request, pw.decode('utf-8'))
print(check.A.hex())
print(check.M1.hex())
)PY";

// A server's B for some secret b and password, as a server makes it (k v + g^b).
Bytes server_B() {
  // Any value in the safe range will do for comparing the two clients.
  crypto::DhKeyPair pair = crypto::generate_dh_key_pair(3, crypto::telegram_dh_prime());
  return pair.public_value;
}

TEST(Srp, SameProofAsTelethon) {
  if (!telethon_available()) GTEST_SKIP() << "python3-telethon is not installed";
  const std::string passwords[] = {"hunter2", "pässwörd with spaces"};
  for (const std::string& pw : passwords) {
    client::SrpParameters params;
    params.salt1 = crypto::random_bytes(40);
    params.salt2 = crypto::random_bytes(16);
    params.p.assign(crypto::telegram_dh_prime().begin(), crypto::telegram_dh_prime().end());
    params.g = 3;
    params.srp_B = server_B();
    params.srp_id = 77;
    const Bytes a = crypto::random_bytes(256);

    const client::SrpProof ours = client::compute_srp_proof(params, pw, a);
    const Bytes pw_bytes(pw.begin(), pw.end());
    const std::string input = to_hex(params.salt1) + "\n" + to_hex(params.salt2) + "\n" +
                              to_hex(params.p) + "\n" + to_hex(params.srp_B) + "\n" + to_hex(a) +
                              "\n" + to_hex(pw_bytes) + "\n";
    ChildResult r = run_python(kScript, input);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::istringstream lines(r.output);
    std::string A_hex, M1_hex;
    lines >> A_hex >> M1_hex;
    EXPECT_EQ(to_hex(ours.A), to_hex(from_hex(A_hex))) << pw;
    EXPECT_EQ(to_hex(ours.M1), to_hex(from_hex(M1_hex))) << pw;
    EXPECT_EQ(ours.srp_id, 77);
  }
}

TEST(Srp, RefusesUnsafeServerValues) {
  client::SrpParameters params;
  params.salt1 = {1};
  params.salt2 = {2};
  params.p.assign(crypto::telegram_dh_prime().begin(), crypto::telegram_dh_prime().end());
  params.g = 3;
  params.srp_B = Bytes(256, 0);
  params.srp_B.back() = 1;  // B = 1
  EXPECT_THROW(client::compute_srp_proof(params, "pw"), client::ClientError);
  params.srp_B = server_B();
  params.g = 9;  // not a valid generator
  EXPECT_THROW(client::compute_srp_proof(params, "pw"), client::ClientError);
}

TEST(Srp, AccountWithoutPasswordOrWithUnknownAlgorithm) {
  tl::api::account_password none;
  none.has_password = false;
  EXPECT_THROW(client::srp_parameters_of(none), client::ClientError);
  tl::api::account_password unknown;
  unknown.has_password = true;
  unknown.current_algo = tl::make<tl::api::passwordKdfAlgoUnknown>();
  unknown.srp_B = Bytes(256, 1);
  unknown.srp_id = 1;
  EXPECT_THROW(client::srp_parameters_of(unknown), client::ClientError);
}

}  // namespace
