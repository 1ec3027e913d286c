// The built-in addresses and key of Telegram's production data centres.
#include "mtproto/client/config.hpp"

namespace mtproto::client {

std::map<std::int32_t, DcAddress> production_dc_addresses() {
  return {
      {1, {"149.154.175.50", 443}}, {2, {"149.154.167.51", 443}}, {3, {"149.154.175.100", 443}},
      {4, {"149.154.167.91", 443}}, {5, {"149.154.171.5", 443}},
  };
}

std::vector<crypto::RsaPublicKey> production_rsa_keys() {
  static constexpr const char* kPem =
      "-----BEGIN RSA PUBLIC KEY-----\n"
      "MIIBCgKCAQEA6LszBcC1LGzyr992NzE0ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g\n"
      "5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9krM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO\n"
      "62cECs5HKhT5DZ98K33vmWiLowc621dQuwKWSQKjWf50XYFw42h21P2KXUGyp2y/\n"
      "+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5gpYc397aYp438fsJoHIgJ2lgMv5h7WY9\n"
      "t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRUhebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs\n"
      "5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP8wIDAQAB\n"
      "-----END RSA PUBLIC KEY-----\n";
  return crypto::parse_rsa_public_keys(kPem);
}

}  // namespace mtproto::client
