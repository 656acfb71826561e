/* Received messages as opaque handles. The consume service owns them: a message callback
   may read one only while it runs. Text getters return the message's own text (not a
   copy), valid while the message lives and the field is unchanged; for a null handle they
   return null and the number getters return 1. Like every C function they clear the calling
   thread's last error (CCommon.h); a failure, which a plain read does not meet, would answer
   null or 0 with the last error set. */
#ifndef OSTREVIA_C_CMESSAGEEXT_H_
#define OSTREVIA_C_CMESSAGEEXT_H_

#include <stdint.h>

#include "CCommon.h"

OSTREVIA_C_BEGIN

typedef struct CMessageExt CMessageExt;

OSTREVIA_C_API const char* GetMessageTopic(CMessageExt* msgExt);
OSTREVIA_C_API const char* GetMessageTags(CMessageExt* msgExt);
OSTREVIA_C_API const char* GetMessageKeys(CMessageExt* msgExt);
/* The body bytes followed by a NUL; a body with NUL bytes reads as text up to the first. */
OSTREVIA_C_API const char* GetMessageBody(CMessageExt* msgExt);
/* The whole body: its length in bytes through *length (0 for a null handle). */
OSTREVIA_C_API const char* GetMessageBodyBytes(CMessageExt* msgExt, int* length);
/* An empty string when the message has no such property (or the key is null). */
OSTREVIA_C_API const char* GetMessageProperty(CMessageExt* msgExt, const char* key);
OSTREVIA_C_API const char* GetMessageId(CMessageExt* msgExt);
OSTREVIA_C_API int GetMessageDelayTimeLevel(CMessageExt* msgExt);
OSTREVIA_C_API int GetMessageQueueId(CMessageExt* msgExt);
OSTREVIA_C_API int GetMessageReconsumeTimes(CMessageExt* msgExt);
OSTREVIA_C_API int GetMessageStoreSize(CMessageExt* msgExt);
OSTREVIA_C_API int64_t GetMessageBornTimestamp(CMessageExt* msgExt);
OSTREVIA_C_API int64_t GetMessageStoreTimestamp(CMessageExt* msgExt);
OSTREVIA_C_API int64_t GetMessageQueueOffset(CMessageExt* msgExt);
OSTREVIA_C_API int64_t GetMessageCommitLogOffset(CMessageExt* msgExt);
OSTREVIA_C_API int64_t GetMessagePreparedTransactionOffset(CMessageExt* msgExt);
/* The producer's (born) and the storing broker's (store) address as "a.b.c.d:port", copied
   into buffer: at most size - 1 bytes and a NUL; OSTREVIA_HOST_TEXT_SIZE bytes always suffice.
   OK, or NULL_POINTER for a null handle or buffer or a size below 1 (nothing written). */
#define OSTREVIA_HOST_TEXT_SIZE 22
OSTREVIA_C_API int GetMessageBornHost(CMessageExt* msgExt, char* buffer, int size);
OSTREVIA_C_API int GetMessageStoreHost(CMessageExt* msgExt, char* buffer, int size);
/* Calls visit(arg, name, value, reserved) for every property of the message, in ascending name
   order (plain byte order), reserved ones included: `reserved` is 1 for a name the library
   reserves (as IsReservedMessageProperty tells), else 0. A visit that returns non-zero ends the
   walk. The texts are the message's own, valid as those of the text getters. OK, or
   NULL_POINTER for a null handle or visit (nothing visited). */
typedef int (*CMessagePropertyVisitor)(void* arg, const char* name, const char* value, int reserved);
OSTREVIA_C_API int ForEachMessageProperty(CMessageExt* msgExt, CMessagePropertyVisitor visit, void* arg);

/* The stored record's metadata in one call, as the single getters give it. */
typedef struct _CMessageExtInfo_ {
  int queueId;
  int reconsumeTimes;
  int storeSize;
  int64_t queueOffset;
  int64_t commitLogOffset;
  int64_t bornTimestamp;
  int64_t storeTimestamp;
  char bornHost[OSTREVIA_HOST_TEXT_SIZE];  /* as GetMessageBornHost */
  char storeHost[OSTREVIA_HOST_TEXT_SIZE]; /* as GetMessageStoreHost */
} CMessageExtInfo;
/* OK, or NULL_POINTER for a null handle or info (nothing written). */
OSTREVIA_C_API int GetMessageExtInfo(CMessageExt* msgExt, CMessageExtInfo* info);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CMESSAGEEXT_H_ */
