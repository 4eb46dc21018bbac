#include "lock/bcrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace velto::lock {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Hashes made by other bcrypt implementations, as published with them (the first five come
// with the original Java port's tests, the rest with the reference C implementation's).
// Checking them proves that our hashes are the ones every other bcrypt computes.
struct Published {
  std::string password;
  std::string hash;
};

const Published kPublished[] = {
    {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
    {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
    {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
    {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD",
     "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
    // A byte with the high bit set, where early implementations went wrong.
    {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
    // Published for a longer text of which bcrypt reads the first 72 bytes: those bytes
    // alone must give the same hash.
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
    // The later version names; for these passwords they compute the same as "$2a$".
    {"", "$2b$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"abc", "$2y$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
};

TEST(Bcrypt, PublishedHashesVerifyAndNearMissesDoNot) {
  for (const auto& [password, hash] : kPublished) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(bcryptCompare(hash, password));
    EXPECT_FALSE(bcryptCompare(hash, password + "x"));
    // One character of the hash changed: same salt and cost, different digest.
    std::string altered = hash;
    altered.back() = altered.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(bcryptCompare(altered, password));
  }
}

// The one place where the real cost is spent (a second or so per hash and per check).
TEST(Bcrypt, BcryptPwdMakesA2aCost14HashThatOnlyItsPasswordMatches) {
  auto hash = BcryptPwd("correct horse battery staple");
  ASSERT_TRUE(hash) << hash.error().text;
  EXPECT_THAT(hash.value(), MatchesRegex(R"(\$2a\$14\$[./A-Za-z0-9]{53})"));
  EXPECT_TRUE(CheckPasswordHash(hash.value(), "correct horse battery staple"));
  EXPECT_FALSE(CheckPasswordHash(hash.value(), "correct horse battery stapler"));
}

TEST(Bcrypt, EveryHashHasAFreshSaltAndCarriesItsCost) {
  auto first = bcryptHash("same password", 4);
  auto second = bcryptHash("same password", 4);
  ASSERT_TRUE(first && second);
  EXPECT_THAT(first.value(), MatchesRegex(R"(\$2a\$04\$[./A-Za-z0-9]{53})"));
  EXPECT_NE(first.value().substr(7, 22), second.value().substr(7, 22));
  EXPECT_TRUE(bcryptCompare(first.value(), "same password"));
  EXPECT_TRUE(bcryptCompare(second.value(), "same password"));
  EXPECT_FALSE(bcryptCompare(first.value(), "Same password"));

  for (int cost : {3, 32, -1}) {
    auto refused = bcryptHash("x", cost);
    ASSERT_FALSE(refused) << cost;
    EXPECT_THAT(refused.error().text, HasSubstr("cost")) << cost;
  }
}

// Text from the page is UTF-8. For it, "$2a$" hashes here must equal "$2b$" hashes, the
// version every current implementation writes, so a hash made elsewhere still verifies.
TEST(Bcrypt, Utf8PasswordsHashAsTheCurrentVersionDoes) {
  const std::string password = "Zażółć gęślą jaźń €🔒";
  auto hash = bcryptHash(password, 4);
  ASSERT_TRUE(hash);
  std::string asCurrent = hash.value();
  asCurrent[2] = 'b';
  EXPECT_TRUE(bcryptCompare(asCurrent, password));
  EXPECT_FALSE(bcryptCompare(asCurrent, "Zazolc gesla jazn"));
}

TEST(Bcrypt, PasswordsUpTo72BytesAreHashedLongerOnesRefused) {
  const std::string kTooLong = "bcrypt: password length exceeds 72 bytes";
  struct Case {
    std::string password;
    bool accepted;
  };
  std::string euros24;
  for (int i = 0; i < 24; ++i) euros24 += "€";  // 3 bytes each: the limit counts bytes
  const Case cases[] = {
      {"", true},
      {std::string(72, 'a'), true},
      {euros24, true},
      {std::string(73, 'a'), false},
      {euros24 + "a", false},
      {std::string(1000, 'a'), false},
  };
  for (const auto& [password, accepted] : cases) {
    SCOPED_TRACE(password.size());
    auto hash = bcryptHash(password, 4);
    if (accepted) {
      ASSERT_TRUE(hash) << hash.error().text;
      EXPECT_TRUE(bcryptCompare(hash.value(), password));
    } else {
      ASSERT_FALSE(hash);
      EXPECT_EQ(hash.error().text, kTooLong);
    }
  }
  // The product's entry point refuses before spending a second on hashing.
  auto refused = BcryptPwd(std::string(73, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kTooLong);
}

TEST(Bcrypt, TextsBeyondWhatBcryptReadsNeverMatch) {
  // bcrypt reads 72 bytes, so a longer candidate with the right first 72 bytes would pass a
  // naive check although it is not the password.
  const std::string password(72, 'p');
  auto hash = bcryptHash(password, 4);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(bcryptCompare(hash.value(), password));
  auto longer = bcryptCompare(hash.value(), password + "q");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text, "bcrypt: password length exceeds 72 bytes");

  // Likewise everything after a NUL byte would be ignored by the crypt interface.
  auto withNul = bcryptHash(std::string("ab\0cd", 5), 4);
  ASSERT_FALSE(withNul);
  EXPECT_THAT(withNul.error().text, HasSubstr("NUL"));
  auto hashOfAb = bcryptHash("ab", 4);
  ASSERT_TRUE(hashOfAb);
  EXPECT_FALSE(bcryptCompare(hashOfAb.value(), std::string("ab\0cd", 5)));
}

TEST(Bcrypt, StoredTextsThatAreNoBcryptHashFailEveryCandidate) {
  const std::string valid = "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i";
  const std::string unusable[] = {
      "",
      "abc",
      "$2a$",
      "$2a$mypassword",  // a password typed where the hash belongs
      valid.substr(0, 59),
      valid + ".",
      "$2x$" + valid.substr(4),                      // the compatibility mode for a historic bug
      "$2a$03" + valid.substr(6),                    // cost below bcrypt's range
      "$2a$32" + valid.substr(6),                    // and above it
      "$2a$0a" + valid.substr(6),                    // cost not a number
      valid.substr(0, 20) + "!" + valid.substr(21),  // outside the alphabet
      // Other crypt schemes of the same library, each made from "secret": the library would
      // verify them, but they are not bcrypt hashes.
      "$6$saltsaltsalt$PMWE8DTlam1JU37Piyk43bHcMxTJq6sgu5DKB0/tGPjanN35jcY68QkpDfPFUGPWX5uCxIQkSPz"
      "MmqEiVNgts.",
      "abNANd1rDfiNc",
  };
  for (const auto& stored : unusable) {
    SCOPED_TRACE(stored);
    auto result = bcryptCompare(stored, "abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "bcrypt: the stored text is not a bcrypt hash");
    EXPECT_FALSE(bcryptCompare(stored, "secret"));
    EXPECT_FALSE(bcryptCompare(stored, stored));
  }
}

TEST(Bcrypt, CheckPasswordHashLogsWhyItFailedButNeitherPasswordNorHash) {
  const std::string hash = "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool matched = CheckPasswordHash(hash, "wrong-guess-7");
  const bool unusable = CheckPasswordHash("$2a$not-a-hash-SECRETISH", "another-guess-8");
  const bool right = CheckPasswordHash(hash, "abc");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(matched);
  EXPECT_FALSE(unusable);
  EXPECT_TRUE(right);
  EXPECT_EQ(out,
            "[lockscreen] CheckPasswordHash err bcrypt: the password does not match the stored "
            "hash\n"
            "[lockscreen] CheckPasswordHash err bcrypt: the stored text is not a bcrypt hash\n");
  for (const std::string secret :
       {"wrong-guess-7", "another-guess-8", "SECRETISH", "If6bvum7DFjUnE9p2uDeDu", "abc"}) {
    EXPECT_THAT(out + err, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace velto::lock
