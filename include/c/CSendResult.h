/* The outcome of a synchronous or orderly send, in a caller-owned record. */
#ifndef OSTREVIA_C_CSENDRESULT_H_
#define OSTREVIA_C_CSENDRESULT_H_

#include <stdint.h>

#include "CCommon.h"

OSTREVIA_C_BEGIN

typedef enum _CSendStatus_ {
  E_SEND_OK = 0,
  E_SEND_FLUSH_DISK_TIMEOUT = 1,
  E_SEND_FLUSH_SLAVE_TIMEOUT = 2,
  E_SEND_SLAVE_NOT_AVAILABLE = 3
} CSendStatus;

typedef struct _SendResult_ {
  CSendStatus sendStatus;
  char msgId[256]; /* NUL-terminated, at most 255 characters */
  int64_t offset;
} CSendResult;

OSTREVIA_C_END

#endif /* OSTREVIA_C_CSENDRESULT_H_ */
