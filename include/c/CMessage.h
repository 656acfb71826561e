/* Messages to send, as opaque handles owned by the caller until DestroyMessage. */
#ifndef OSTREVIA_C_CMESSAGE_H_
#define OSTREVIA_C_CMESSAGE_H_

#include "CCommon.h"

OSTREVIA_C_BEGIN

typedef struct CMessage CMessage;

/* A null topic leaves the topic empty. Null only when the message could not be made
   (out of memory; the last error tells). */
OSTREVIA_C_API CMessage* CreateMessage(const char* topic);
OSTREVIA_C_API int DestroyMessage(CMessage* msg);
OSTREVIA_C_API int SetMessageTopic(CMessage* msg, const char* topic);
OSTREVIA_C_API int SetMessageTags(CMessage* msg, const char* tags);
OSTREVIA_C_API int SetMessageKeys(CMessage* msg, const char* keys);
/* The body ends at the first NUL byte. */
OSTREVIA_C_API int SetMessageBody(CMessage* msg, const char* body);
/* Exactly len bytes, NUL bytes included. */
OSTREVIA_C_API int SetByteMessageBody(CMessage* msg, const char* body, int len);
OSTREVIA_C_API int SetMessageProperty(CMessage* msg, const char* key, const char* value);
OSTREVIA_C_API int SetDelayTimeLevel(CMessage* msg, int level);
/* 1 when the library reserves the property name for its own use or the broker's ("TAGS",
   "KEYS", "WAIT", "DELAY", "UNIQ_KEY", "RETRY_TOPIC" and the other names of its vocabulary):
   an application's own properties should use other names. 0 otherwise, and for null. */
OSTREVIA_C_API int IsReservedMessageProperty(const char* name);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CMESSAGE_H_ */
