// Each stored key form is parsed as exactly that form.

#include "internal/dh/der.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

namespace velto::der {
namespace {

const char* nameOf(Shape shape) {
  switch (shape) {
    case Shape::Pkcs1Public:
      return "PKCS #1 public";
    case Shape::Pkcs1Private:
      return "PKCS #1 private";
    case Shape::Pkix:
      return "PKIX";
    case Shape::Pkcs8:
      return "PKCS #8";
  }
  return "?";
}

// DER of one RSA and one P-521 key in every form OpenSSL writes for them.
struct Forms {
  std::map<std::string, std::vector<std::uint8_t>> der;
  Forms() {
    ossl::Pkey rsa = ossl::adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
    ossl::Pkey ec = ossl::adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    der["rsa pkcs1 public"] = encode(rsa.get(), Shape::Pkcs1Public).value();
    der["rsa pkcs1 private"] = encode(rsa.get(), Shape::Pkcs1Private).value();
    der["rsa pkix"] = encode(rsa.get(), Shape::Pkix).value();
    der["rsa pkcs8"] = encode(rsa.get(), Shape::Pkcs8).value();
    der["ec pkix"] = encode(ec.get(), Shape::Pkix).value();
    der["ec pkcs8"] = encode(ec.get(), Shape::Pkcs8).value();
  }
};

const Forms& forms() {
  static const Forms made;
  return made;
}

TEST(DerParse, AcceptsExactlyTheMatchingForm) {
  const std::map<Shape, std::vector<std::string>> accepted = {
      {Shape::Pkcs1Public, {"rsa pkcs1 public"}},
      {Shape::Pkcs1Private, {"rsa pkcs1 private"}},
      {Shape::Pkix, {"rsa pkix", "ec pkix"}},
      {Shape::Pkcs8, {"rsa pkcs8", "ec pkcs8"}},
  };
  for (const auto& [shape, names] : accepted) {
    for (const auto& [name, der] : forms().der) {
      const bool expected = std::find(names.begin(), names.end(), name) != names.end();
      auto parsed = parse(der, shape);
      EXPECT_EQ(parsed.isOk(), expected)
          << name << " as " << nameOf(shape) << ": "
          << (parsed.isOk() ? std::string("accepted") : parsed.error().text);
    }
  }
}

TEST(DerParse, KeepsTheKeyItParsed) {
  for (const auto& [name, shape] :
       std::map<std::string, Shape>{{"rsa pkcs1 public", Shape::Pkcs1Public},
                                    {"rsa pkcs1 private", Shape::Pkcs1Private},
                                    {"ec pkix", Shape::Pkix},
                                    {"ec pkcs8", Shape::Pkcs8}}) {
    auto parsed = parse(forms().der.at(name), shape);
    ASSERT_TRUE(parsed.isOk()) << name;
    // Encoding the parsed key again gives the same bytes.
    EXPECT_EQ(encode(parsed.value().get(), shape).value(), forms().der.at(name)) << name;
  }
}

TEST(DerParse, RefusesDamagedInput) {
  const auto& good = forms().der.at("rsa pkcs1 public");
  auto withTrailingByte = good;
  withTrailingByte.push_back(0);
  auto truncated = good;
  truncated.resize(good.size() - 1);
  auto badLength = good;
  badLength[1] = 0x85;  // a length of five length bytes
  auto evenModulus = good;
  // The modulus is the first INTEGER; its last byte is just before the exponent's 5 bytes.
  evenModulus[good.size() - 6] &= 0xfe;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    std::string error;
  } cases[] = {
      {"empty", {}, "not a PKCS #1 RSA public key: malformed DER"},
      {"trailing byte", withTrailingByte,
       "not a PKCS #1 RSA public key: trailing data after the key"},
      {"truncated", truncated, "not a PKCS #1 RSA public key: malformed DER"},
      {"bad length", badLength, "not a PKCS #1 RSA public key: malformed DER"},
      {"not a sequence", {0x02, 0x01, 0x05}, "not a PKCS #1 RSA public key: malformed DER"},
      {"three integers",
       {0x30, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01},
       "not a PKCS #1 RSA public key: unexpected structure"},
      {"integers without content",
       {0x30, 0x04, 0x02, 0x00, 0x02, 0x00},
       "not a PKCS #1 RSA public key: invalid modulus or exponent"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.der, Shape::Pkcs1Public);
    ASSERT_FALSE(parsed.isOk()) << c.name;
    EXPECT_EQ(parsed.error().text, c.error) << c.name;
  }
  // The right outline around an algorithm identifier that names nothing.
  auto empty = parse({0x30, 0x08, 0x02, 0x01, 0x00, 0x30, 0x00, 0x04, 0x01, 0x00}, Shape::Pkcs8);
  ASSERT_FALSE(empty.isOk());
  EXPECT_EQ(empty.error().text, "not a PKCS #8 private key: the DER does not decode");
  auto even = parse(evenModulus, Shape::Pkcs1Public);
  EXPECT_FALSE(even.isOk()) << "an even modulus is no RSA key";
}

}  // namespace
}  // namespace velto::der
