/*
 * Runs the C signing functions against published vectors and edge inputs, covering HMAC
 * signatures, Base64, the stored access and secret keys, and the sorted parameter list. The
 * functions hand back raw pointers, so results that must be released go straight into a unique_ptr
 * whose deleter calls the matching release function. signSha1 also copies the text into a
 * std::string, which lets vectors be compared by value. The credential test depends on call order,
 * because what it reads back is whatever the last accepted setter calls stored. The other tests
 * pass their keys explicitly.
 */
#include "common/Signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace ostrevia {
namespace {

// unique_ptr runs its deleter only on a non-null pointer, so the null of a refused call never
// reaches kavo_mem_free.
struct KavoFree {
  void operator()(char* p) const { kavo_mem_free(p); }
};
using KavoString = std::unique_ptr<char, KavoFree>;

// A list is released by free_param_list and not by kavo_mem_free, hence a second deleter type.
struct ListFree {
  void operator()(kavo_param_list* list) const { free_param_list(list); }
};
using ParamList = std::unique_ptr<kavo_param_list, ListFree>;

// A null result becomes the text "<null>", so a failed call shows as a readable mismatch; building
// a std::string from null would be undefined. The key travels as a C string and ends at its first
// NUL byte, while the data goes with its size.
std::string signSha1(const std::string& data, const std::string& key) {
  KavoString signature(kavo_sign(data.data(), data.size(), key.c_str()));
  return signature ? std::string(signature.get()) : std::string("<null>");
}

// RFC 2202 section 3; expectations are the published digests in Base64.
TEST(SignatureTest, HmacSha1MatchesRfc2202Vectors) {
  struct Case {
    const char* name;
    // Must not contain a NUL byte, since signSha1 passes it on through c_str().
    std::string key;
    std::string data;
    const char* base64;  // of the published hex digest, noted beside it
  } cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},  // b617318655057264e28bc0b6fb378c8ef146be00
      {"2", "Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},  // effcdf6ae5eb2fa2d27416d5f184df9c259a7c79
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "El1zQrmsEc2Ro5r0iqF7T2PxddM="},  // 125d7342...f175d3
      {"4", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},  // 4c9007f4026250c6bc8414f9bf50c86c2d7235da
      {"5", std::string(20, '\x0c'), "Test With Truncation", "TBoDQktV4H/n8nvh1Yu5MkqaWgQ="},  // 4c1a0342...5a04
      {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},  // aa4ae5e15272d00e95705637ce8a3b55ed402112
      {"7", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6OmdD0UjfXhta7qnllx4CLv/GpE="},  // e8e99d0f45237d786d6bbaa7965c7808bbff1a91
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.base64, signSha1(c.data, c.key));
  }
}

TEST(SignatureTest, EmptyKeyAndEmptyContentStillSign) {
  // HMAC-SHA1("", "") = fbdb1d1b18aa6c08324b7d64b71fb76370690e1d
  EXPECT_EQ("+9sdGxiqbAgyS31ktx+3Y3BpDh0=", signSha1("", ""));
}

TEST(SignatureTest, ContentWithNulBytesIsSignedWhole) {
  // The explicit length 5 keeps the NUL and the two bytes after it. Without it the string would
  // stop at "ab" and both signatures would be equal.
  const std::string withNul("ab\0cd", 5);
  EXPECT_NE(signSha1("ab", "k"), signSha1(withNul, "k"));
  // A SHA-1 digest has 20 bytes, and Base64 writes 4 characters per started group of 3 bytes: 7
  // groups, 28 characters.
  EXPECT_EQ(28u, signSha1(withNul, "k").size());
}

TEST(SignatureTest, HmacSha256MatchesRfc4231AndUsesTheGivenLength) {
  // RFC 4231 test case 2: 5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843
  const std::string data = "what do ya want for nothing?";
  KavoString signature(kavo_sign2(data.data(), data.size(), "Jefe", KAVO_SIGN_HMACSHA256));
  ASSERT_NE(nullptr, signature);
  EXPECT_STREQ("W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=", signature.get());

  // Data that is not NUL-terminated: only the given bytes are read (ASan checks).
  std::unique_ptr<char[]> exact(new char[data.size()]);
  // The block holds exactly the 28 characters and no terminator, so reading even one byte more
  // would leave the allocation.
  memcpy(exact.get(), data.data(), data.size());
  KavoString again(kavo_sign2(exact.get(), data.size(), "Jefe", KAVO_SIGN_HMACSHA256));
  ASSERT_NE(nullptr, again);
  EXPECT_STREQ(signature.get(), again.get());
}

TEST(SignatureTest, RefusesNullArgumentsAndUnknownMethods) {
  // Null data is refused even with length 0, whereas "" with length 0 gets a signature in the test
  // above.
  EXPECT_EQ(nullptr, kavo_sign(nullptr, 0, "k"));
  EXPECT_EQ(nullptr, kavo_sign("x", 1, nullptr));
  // An unknown method yields null instead of falling back to a default algorithm.
  EXPECT_EQ(nullptr, kavo_sign2("x", 1, "k", 2));
  EXPECT_EQ(nullptr, kavo_sign2("x", 1, "k", -1));
  EXPECT_STREQ("KAVO_V1_0", kavo_get_version());
}

// RFC 4648 section 10.
TEST(SignatureTest, Base64MatchesRfc4648Vectors) {
  // The inputs cover each remainder of the length by 3: one byte over ends in "==", two bytes over
  // in "=", and none over has no padding.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    KavoString encoded(kavo_base64_encode(reinterpret_cast<const unsigned char*>(c.in), strlen(c.in)));
    // Empty input must also give an allocated empty string, not null.
    ASSERT_NE(nullptr, encoded);
    EXPECT_STREQ(c.out, encoded.get());
  }
  // Both alphabet ends: 0xfb 0xff -> "+/8=".
  const unsigned char high[] = {0xfb, 0xff};
  // The 16 bits regroup into 62, 63 and, after two zero bits of filling, 60, which are '+', '/'
  // and '8'; one '=' completes the group.
  KavoString encoded(kavo_base64_encode(high, 2));
  EXPECT_STREQ("+/8=", encoded.get());
}

TEST(SignatureTest, CredentialKeysAreCheckedAndStored) {
  // 127 characters is the longest key accepted; 128 and 0 both give the length error.
  const std::string longest(127, 'a');
  const std::string tooLong(128, 'b');
  EXPECT_EQ(KAVO_ERR_NULL, kavo_set_access_key(nullptr));
  EXPECT_EQ(KAVO_ERR_KEY_LENGTH, kavo_set_access_key(""));
  EXPECT_EQ(KAVO_ERR_KEY_LENGTH, kavo_set_access_key(tooLong.c_str()));
  EXPECT_EQ(0, kavo_set_access_key(longest.c_str()));
  EXPECT_EQ(KAVO_ERR_KEY_LENGTH, kavo_set_secret_key(tooLong.c_str()));
  EXPECT_EQ(0, kavo_set_secret_key("sk"));
  EXPECT_EQ(longest, kavo_get_access_key());
  EXPECT_STREQ("sk", kavo_get_secret_key());

  KavoString credential(kavo_get_credential());
  ASSERT_NE(nullptr, credential);
  EXPECT_EQ(longest, std::string(credential.get()));
  // The secret key starts 128 bytes into the block, after 127 characters and their NUL. Comparing
  // 3 bytes includes the terminator of "sk".
  EXPECT_EQ(std::string("sk\0", 3), std::string(credential.get() + 128, 3));
}

TEST(SignatureTest, ParamListStaysSortedByKeyThenValue) {
  ParamList list(create_param_list());
  ASSERT_NE(nullptr, list);
  KavoString empty(param_list_to_str(list.get()));
  EXPECT_STREQ("", empty.get());

  // Entries go in as b=1, a=2, a=1 and come out as a=1, a=2, b=1, so both the key order and the
  // value order are visible.
  EXPECT_EQ(0, add_param_to_list(list.get(), "b", "1"));
  EXPECT_EQ(0, add_param_to_list(list.get(), "a", "2"));
  EXPECT_EQ(0, add_param_to_list(list.get(), "a", "1"));
  EXPECT_EQ(KAVO_ERR_NULL, add_param_to_list(list.get(), nullptr, "1"));
  EXPECT_EQ(KAVO_ERR_NULL, add_param_to_list(list.get(), "c", nullptr));
  EXPECT_EQ(KAVO_ERR_NULL, add_param_to_list(nullptr, "c", "1"));
  // The three refused additions above must not have changed the count.
  EXPECT_EQ(3, list->count);
  // Each entry takes 3 characters, as in "a=1", which gives 9. The two '&' that bring the rendered
  // text to 11 are not counted.
  EXPECT_EQ(9, list->length);

  KavoString text(param_list_to_str(list.get()));
  EXPECT_STREQ("a=1&a=2&b=1", text.get());
  EXPECT_EQ(nullptr, param_list_to_str(nullptr));

  const std::string rendered = "a=1&a=2&b=1";
  KavoString signature(kavo_get_signature(list.get(), "key"));
  ASSERT_NE(nullptr, signature);
  // Signing a list equals signing its rendered text, so insertion order cannot affect the
  // signature.
  EXPECT_EQ(signSha1(rendered, "key"), signature.get());
  EXPECT_EQ(nullptr, kavo_get_signature(nullptr, "key"));
  EXPECT_EQ(nullptr, kavo_get_signature(list.get(), nullptr));
  EXPECT_EQ(nullptr, kavo_get_signature2(list.get(), "key", 5));
  free_param_list(nullptr);
}

}  // namespace
}  // namespace ostrevia
