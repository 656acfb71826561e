/* A plain C program whose sends fail: each failing call must come back as CALL_FAILED with
   its reason in the thread's last error, and the program must end by itself. A library
   exception let out of a C function would abort it instead. Argument: the name server list
   (default: a port nothing listens on). */
#include <stdio.h>
#include <string.h>

#include "c/CMessage.h"
#include "c/CProducer.h"

static int failed(const char* what) {
  fprintf(stderr, "FAIL: %s (last error: \"%s\")\n", what, GetLatestErrorMessage());
  return 1;
}

static void printLastError(const char* call) {
  int depth;
  printf("%s: %s (code %d)\n", call, GetLatestErrorMessage(), GetLatestErrorCode());
  for (depth = 1; depth <= GetLatestErrorCauseCount(); ++depth) {
    printf("  cause %d: %s (code %d)\n", depth, GetLatestErrorCauseMessage(depth), GetLatestErrorCauseCode(depth));
  }
}

int main(int argc, char** argv) {
  const char* nameServer = argc > 1 ? argv[1] : "127.0.0.1:1";
  CProducer* producer = CreateProducer("c_program_failing_send");
  CMessage* msg = CreateMessage("CProgramTopic");
  CSendResult result;

  if (producer == NULL || msg == NULL) {
    return failed("create");
  }
  SetMessageBody(msg, "sent from C");
  SetProducerNameServerAddress(producer, nameServer);
  SetProducerSendMsgTimeout(producer, 1000);

  if (SendMessageSync(producer, msg, &result) != CALL_FAILED) {
    return failed("a send before start did not answer CALL_FAILED");
  }
  if (strstr(GetLatestErrorMessage(), "is not started") == NULL || GetLatestErrorCode() != -1) {
    return failed("a send before start told something else");
  }
  printLastError("send before start");

  if (StartProducer(producer) != OK) {
    return failed("start");
  }
  if (SendMessageSync(producer, msg, &result) != CALL_FAILED) {
    return failed("a send with no name server to reach did not answer CALL_FAILED");
  }
  if (strstr(GetLatestErrorMessage(), "No route info of this topic") == NULL || GetLatestErrorCauseCount() < 1 ||
      strstr(GetLatestErrorCauseMessage(1), "connect") == NULL) {
    return failed("a send with no name server to reach told something else");
  }
  printLastError("send");
  if (SendMessageOneway(producer, msg) != CALL_FAILED) {
    return failed("a one-way send with no name server to reach did not answer CALL_FAILED");
  }
  printLastError("one-way send");

  if (ShutdownProducer(producer) != OK || DestroyProducer(producer) != OK || DestroyMessage(msg) != OK) {
    return failed("shutdown");
  }
  if (GetLatestErrorMessage()[0] != '\0') {
    return failed("a call that succeeded left a last error");
  }
  printf("every failing call answered CALL_FAILED\n");
  return 0;
}
