/*
 * Computes Base64-encoded HMAC signatures over raw bytes or over a sorted parameter list, and
 * keeps one process-wide pair of keys. A list is built by create_param_list() and
 * add_param_to_list(), turned into "key=value&..." text by param_list_to_str(), signed by
 * kavo_sign2() and released by free_param_list(). Signing uses the key passed in, not the stored
 * pair. Returned signatures and texts are heap memory that the caller releases with
 * kavo_mem_free(). The stored keys have no lock, so setting them must not overlap with reading
 * them.
 */
#include "common/Signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Two slots in one buffer: the access key starts at 0 and the secret key at KAVO_KEY_CAPACITY. The
// key getters return pointers into it, so a later set changes what they show.
char g_credential[KAVO_CREDENTIAL_SIZE];

char* zeroAlloc(size_t size) { return static_cast<char*>(calloc(1, size)); }

char* copyString(const char* text) {
  size_t length = strlen(text);
  char* copy = zeroAlloc(length + 1);
  if (copy != nullptr) {
    memcpy(copy, text, length);
  }
  return copy;
}

// Checks come before the copy, so a rejected key leaves the slot as it was.
int setKey(const char* key, char* slot) {
  if (key == nullptr) {
    return KAVO_ERR_NULL;
  }
  size_t length = strlen(key);
  // The slot keeps the terminating NUL, so at most 127 characters fit.
  if (length == 0 || length >= KAVO_KEY_CAPACITY) {
    return KAVO_ERR_KEY_LENGTH;
  }
  memcpy(slot, key, length + 1);
  return 0;
}

// Orders nodes by key, then by value.
int compareNode(const char* key, const char* value, const kavo_param_node* node) {
  int byKey = strcmp(key, node->key);
  return byKey != 0 ? byKey : strcmp(value, node->value);
}

}  // namespace

extern "C" {

char* kavo_base64_encode(const unsigned char* data, size_t length) {
  if (data == nullptr && length != 0) {
    return nullptr;
  }
  // EVP_EncodeBlock takes an int length; content this size is never signed.
  if (length > static_cast<size_t>(0x3fffffff)) {
    return nullptr;
  }
  // Each started group of 3 bytes yields 4 characters: a 20-byte SHA-1 MAC gives 4 * (22 / 3) =
  // 28, a 32-byte SHA-256 MAC gives 44. One more byte holds the NUL, and empty input returns an
  // empty string.
  size_t encodedLength = 4 * ((length + 2) / 3);
  char* out = zeroAlloc(encodedLength + 1);
  if (out == nullptr) {
    return nullptr;
  }
  if (length > 0) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(length));
  }
  return out;
}

char* kavo_sign2(const void* data, size_t dataLength, const char* key, int method) {
  if (data == nullptr || key == nullptr) {
    return nullptr;
  }
  const EVP_MD* digest = nullptr;
  switch (method) {
    case KAVO_SIGN_HMACSHA1:
      digest = EVP_sha1();
      break;
    case KAVO_SIGN_HMACSHA256:
      digest = EVP_sha256();
      break;
    default:
      return nullptr;
  }
  size_t keyLength = strlen(key);
  // HMAC takes the key length as an int, so a longer key is refused before the cast.
  if (keyLength > static_cast<size_t>(0x7fffffff)) {
    return nullptr;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The key is the string up to its NUL; the content is exactly dataLength bytes, which
  // may hold NULs (bodies are binary).
  if (HMAC(digest, key, static_cast<int>(keyLength), static_cast<const unsigned char*>(data),
           dataLength, mac, &macLength) == nullptr) {
    return nullptr;
  }
  char* signature = kavo_base64_encode(mac, macLength);
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(mac, sizeof(mac));
  return signature;
}

char* kavo_sign(const void* data, size_t dataLength, const char* key) {
  return kavo_sign2(data, dataLength, key, KAVO_SIGN_HMACSHA1);
}

void kavo_mem_free(void* p) { free(p); }

char* kavo_get_signature2(const kavo_param_list* list, const char* key, int method) {
  if (list == nullptr || key == nullptr) {
    return nullptr;
  }
  char* text = param_list_to_str(list);
  if (text == nullptr) {
    return nullptr;
  }
  // An empty list still gives a non-null empty text, so it is signed as zero bytes. The text is
  // freed whether or not signing succeeds.
  char* signature = kavo_sign2(text, strlen(text), key, method);
  kavo_mem_free(text);
  return signature;
}

char* kavo_get_signature(const kavo_param_list* list, const char* key) {
  return kavo_get_signature2(list, key, KAVO_SIGN_HMACSHA1);
}

const char* kavo_get_version(void) { return "KAVO_V1_0"; }

int kavo_set_access_key(const char* key) { return setKey(key, g_credential); }

int kavo_set_secret_key(const char* key) { return setKey(key, g_credential + KAVO_KEY_CAPACITY); }

const char* kavo_get_access_key(void) { return g_credential; }

const char* kavo_get_secret_key(void) { return g_credential + KAVO_KEY_CAPACITY; }

char* kavo_get_credential(void) {
  char* copy = zeroAlloc(KAVO_CREDENTIAL_SIZE);
  if (copy != nullptr) {
    memcpy(copy, g_credential, KAVO_CREDENTIAL_SIZE);
  }
  return copy;
}

kavo_param_list* create_param_list(void) {
  return static_cast<kavo_param_list*>(calloc(1, sizeof(kavo_param_list)));
}

int add_param_to_list(kavo_param_list* list, const char* key, const char* value) {
  if (list == nullptr || key == nullptr || value == nullptr) {
    return KAVO_ERR_NULL;
  }
  kavo_param_node* node = static_cast<kavo_param_node*>(calloc(1, sizeof(kavo_param_node)));
  if (node == nullptr) {
    return KAVO_ERR_NOMEM;
  }
  node->key = copyString(key);
  node->value = copyString(value);
  if (node->key == nullptr || node->value == nullptr) {
    // Either copy may be null here, and free() accepts that. The list has not been touched yet, so
    // a failed add leaves it unchanged.
    free(node->key);
    free(node->value);
    free(node);
    return KAVO_ERR_NOMEM;
  }
  // Before the first node that is greater than or equal to the new one.
  kavo_param_node** link = &list->first;
  // link points at the pointer to change, so inserting at the head needs no special case. Adding
  // a=2 to a=1, b=1 passes a=1 and stops at b=1; an equal pair goes before the existing one. The
  // sorting makes the signed text independent of the order of adding.
  while (*link != nullptr && compareNode(key, value, *link) > 0) {
    link = &(*link)->next;
  }
  node->next = *link;
  *link = node;
  list->count += 1;
  // Counts key, value and "=", but no "&": a=1 and b=22 total 3 + 4 = 7, while their text has 8
  // characters.
  list->length += static_cast<int>(strlen(key) + strlen(value) + 1);
  return 0;
}

char* param_list_to_str(const kavo_param_list* list) {
  if (list == nullptr) {
    return nullptr;
  }
  // Measure the text from the nodes themselves rather than trusting the stored total.
  size_t size = 0;
  for (const kavo_param_node* node = list->first; node != nullptr; node = node->next) {
    // The 1 after the key is for "=", and each node but the last adds one for "&". This must match
    // what the second loop writes.
    size += strlen(node->key) + 1 + strlen(node->value) + (node->next != nullptr ? 1 : 0);
  }
  // The zeroed extra byte ends the string, so the loop below writes no NUL.
  char* text = zeroAlloc(size + 1);
  if (text == nullptr) {
    return nullptr;
  }
  char* out = text;
  for (const kavo_param_node* node = list->first; node != nullptr; node = node->next) {
    size_t keyLength = strlen(node->key);
    size_t valueLength = strlen(node->value);
    memcpy(out, node->key, keyLength);
    out += keyLength;
    *out++ = '=';
    memcpy(out, node->value, valueLength);
    out += valueLength;
    if (node->next != nullptr) {
      *out++ = '&';
    }
  }
  return text;
}

void free_param_list(kavo_param_list* list) {
  if (list == nullptr) {
    return;
  }
  kavo_param_node* node = list->first;
  while (node != nullptr) {
    // Read before the node is freed, since its memory may not be touched afterwards.
    kavo_param_node* next = node->next;
    free(node->key);
    free(node->value);
    free(node);
    node = next;
  }
  free(list);
}

}  // extern "C"
