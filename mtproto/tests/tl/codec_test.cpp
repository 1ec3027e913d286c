// The wire encoding of TL's primitive types, byte for byte, and their bounds checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/tl.hpp"

namespace tl = mtproto::tl;
using mtproto::crypto::test::from_hex;
using mtproto::crypto::test::to_hex;

namespace {

// Byte i is (7i + 1) mod 256. As 7 is odd, 256 bytes in a row all differ, so a dropped or shifted
// byte shows up when the data is compared.
tl::Bytes filled(std::size_t n) {
  tl::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

}  // namespace

// -2 is FFFFFFFE in two's complement and 1.5 is 3FF8000000000000, both stored low byte first. A
// Bool has no byte of its own: it is one of two 4-byte constructor ids.
TEST(TlCodec, ScalarsAreLittleEndian) {
  tl::Writer w;
  w.write_i32(-2);
  w.write_i64(0x0102030405060708);
  w.write_double(1.5);
  w.write_bool(true);
  w.write_bool(false);
  EXPECT_EQ(to_hex(w.data()),
            "FEFFFFFF"
            "0807060504030201"
            "000000000000F83F"
            "B5757299"
            "379779BC");
  // Scalars carry no type tag, so reads must follow the order of the writes. Ending exactly at the
  // end shows that the widths agree: 4 + 8 + 8 + 4 + 4 = 28 bytes.
  tl::Reader r(w.data());
  EXPECT_EQ(r.read_i32(), -2);
  EXPECT_EQ(r.read_i64(), 0x0102030405060708);
  EXPECT_EQ(r.read_double(), 1.5);
  EXPECT_TRUE(r.read_bool());
  EXPECT_FALSE(r.read_bool());
  EXPECT_TRUE(r.at_end());
}

// Short form up to 253 bytes (1 length byte), long form from 254 (FE + 3 bytes), both
// padded with zeros to a multiple of 4.
TEST(TlCodec, BytesLengthsAndPadding) {
  struct Case {
    std::size_t length;
    std::string header_hex;
    std::size_t wire_size;
  };
  const Case cases[] = {
      {0, "00", 4},
      {1, "01", 4},
      {3, "03", 4},
      {4, "04", 8},
      {253, "FD", 256},
      {254, "FEFE0000", 260},
      {256, "FE000100", 260},
      {1000, "FEE80300", 1004},
      {(1u << 20) + 1, "FE010010", 1048584},
  };
  for (const Case& c : cases) {
    const tl::Bytes data = filled(c.length);
    tl::Writer w;
    w.write_bytes(data);
    ASSERT_EQ(w.size(), c.wire_size) << c.length;
    const std::size_t header = c.header_hex.size() / 2;
    EXPECT_EQ(to_hex(std::span(w.data()).first(header)), c.header_hex) << c.length;
    for (std::size_t i = header + c.length; i < w.size(); ++i) EXPECT_EQ(w.data()[i], 0) << i;
    tl::Reader r(w.data());
    EXPECT_EQ(r.read_bytes(), data) << c.length;
    EXPECT_TRUE(r.at_end()) << c.length;
    // Filled in place, the same field.
    tl::Writer in_place;
    const std::span<std::uint8_t> room = in_place.write_bytes_room(c.length);
    ASSERT_EQ(room.size(), c.length);
    std::copy(data.begin(), data.end(), room.begin());
    EXPECT_TRUE(in_place.data() == w.data()) << c.length;
  }
}

TEST(TlCodec, StringsKeepTheirBytes) {
  tl::Writer w;
  // The escape \xA9 ends at 'l', which is no hex digit. One length byte and 6 bytes of text make
  // 7, hence the single zero at the end.
  w.write_string("h\xC3\xA9llo");  // "héllo": 6 bytes in UTF-8
  EXPECT_EQ(to_hex(w.data()), "0668C3A96C6C6F00");
  tl::Reader r(w.data());
  EXPECT_EQ(r.read_string(), "h\xC3\xA9llo");
}

TEST(TlCodec, BytesBeyondTheFormatLimitAreRefused) {
  tl::Writer w;
  try {
    // The long form has 3 bytes for the length, so 2^24 - 1 is the most it can hold; this is one
    // more.
    w.write_bytes(tl::Bytes(1u << 24));
    FAIL() << "no error";
  } catch (const tl::TlError& e) {
    EXPECT_EQ(e.kind(), tl::TlError::Kind::unencodable);
  }
}

TEST(TlCodec, Int128AndInt256AreCopiedAsTheyAre) {
  tl::Int128 a{};
  tl::Int256 b{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  // Runs from FF down to E0 and shares no value with the first array, so mixing up the two fields
  // would show.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xff - i);
  tl::Writer w;
  w.write_int128(a);
  w.write_int256(b);
  EXPECT_EQ(to_hex(std::span(w.data()).first(4)), "00010203");
  tl::Reader r(w.data());
  EXPECT_EQ(r.read_int128(), a);
  EXPECT_EQ(r.read_int256(), b);
}

// The schema has no vector of vectors, but the codec must handle one.
TEST(TlCodec, NestedVectorsRoundTrip) {
  using C = tl::c::Vector<tl::c::Vector<tl::c::Long>>;
  // The empty inner vector still takes 8 bytes, its id and a zero count. The 16 bytes checked
  // below are the outer id and count 3, then the first inner id and count 2.
  const C::value_type v = {{1, -2}, {}, {0x7fffffffffffffff}};
  tl::Writer w;
  C::write(w, v);
  EXPECT_EQ(to_hex(std::span(w.data()).first(16)), "15C4B51C0300000015C4B51C02000000");
  tl::Reader r(w.data());
  EXPECT_EQ(C::read(r), v);
  EXPECT_TRUE(r.at_end());
}

TEST(TlCodec, GzipRoundTripAndBound) {
  const tl::Bytes data(100000, 'a');
  const tl::Bytes packed = tl::gzip(data);
  EXPECT_LT(packed.size(), 1000u);
  // The second argument caps the inflated size and is inclusive: exactly 100000 passes, while
  // 99999 is refused below.
  EXPECT_EQ(tl::gunzip(packed, data.size()), data);
  try {
    tl::gunzip(packed, data.size() - 1);
    FAIL() << "no error";
  } catch (const tl::TlError& e) {
    EXPECT_EQ(e.kind(), tl::TlError::Kind::limit_exceeded);
  }
}
