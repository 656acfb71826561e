// The request-signing library: HMAC (SHA-1 or SHA-256) over content with a key string,
// Base64-encoded and NUL-terminated, plus a sorted key/value parameter list and a
// process-wide credential buffer offered to C callers. Digests and Base64 come from
// OpenSSL. Every string returned is zero-filled heap memory released with kavo_mem_free
// (lists with free_param_list). No routine throws or logs; failures are null results or
// negative codes. g_credential has no lock: its setters are for single-threaded set-up.
#ifndef OSTREVIA_COMMON_SIGNATURE_H_
#define OSTREVIA_COMMON_SIGNATURE_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kavo_sign_method {
  KAVO_SIGN_HMACSHA1 = 0,
  KAVO_SIGN_HMACSHA256 = 1,
};

#define KAVO_CREDENTIAL_SIZE 256
#define KAVO_KEY_CAPACITY 128

#define KAVO_ERR_NULL (-1)
#define KAVO_ERR_NOMEM (-4)
#define KAVO_ERR_KEY_LENGTH (-6)

typedef struct kavo_param_node {
  char* key;
  char* value;
  struct kavo_param_node* next;
} kavo_param_node;

typedef struct kavo_param_list {
  kavo_param_node* first;
  int count;
  int length;  // sum over nodes of strlen(key) + strlen(value) + 1
} kavo_param_list;

// HMAC-SHA1 of data under key, Base64-encoded: 28 characters and a NUL.
char* kavo_sign(const void* data, size_t dataLength, const char* key);
// method 0: HMAC-SHA1 (28 characters); 1: HMAC-SHA256 (44 characters). Null for a null
// data or key, an unknown method, or an allocation or digest failure.
char* kavo_sign2(const void* data, size_t dataLength, const char* key, int method);
void kavo_mem_free(void* p);

// Standard Base64 (A-Z a-z 0-9 + /, '=' padding) of length bytes; null on allocation failure.
char* kavo_base64_encode(const unsigned char* data, size_t length);

// Signs the rendered list "k1=v1&k2=v2".
char* kavo_get_signature(const kavo_param_list* list, const char* key);
char* kavo_get_signature2(const kavo_param_list* list, const char* key, int method);

const char* kavo_get_version(void);

// 0, KAVO_ERR_NULL for null, KAVO_ERR_KEY_LENGTH for an empty key or one of 128
// characters or more.
int kavo_set_access_key(const char* key);
int kavo_set_secret_key(const char* key);
const char* kavo_get_access_key(void);
const char* kavo_get_secret_key(void);
// A 256-byte copy of the credential buffer (access key at 0, secret key at 128).
char* kavo_get_credential(void);

kavo_param_list* create_param_list(void);
// Keeps the list ordered by key, then value (strcmp). 0, KAVO_ERR_NULL or KAVO_ERR_NOMEM.
int add_param_to_list(kavo_param_list* list, const char* key, const char* value);
char* param_list_to_str(const kavo_param_list* list);
void free_param_list(kavo_param_list* list);

#ifdef __cplusplus
}
#endif

#endif  // OSTREVIA_COMMON_SIGNATURE_H_
