/* What the frame's test plug-ins report about themselves through MOD_CUSTOM,
 * so that a test driving them through the binary interface can see the
 * frame's work inside the instance. Plain C records, filled into the
 * caller's memory.
 *
 *   dispatcher(d, MOD_CUSTOM, pin, TEST_MODULE_READ_PIN, &pinProbe, 0)
 *   dispatcher(d, MOD_CUSTOM, 0, TEST_MODULE_READ_LOG, &log, 0)
 */
#ifndef FRAME_TESTS_TEST_MODULE_PROBE_H
#define FRAME_TESTS_TEST_MODULE_PROBE_H

#include <stdint.h>

#define TEST_MODULE_TAG 0x7e57f4a3u

#define TEST_MODULE_READ_PIN 1 /* index: pin; ptr: TestModulePinProbe */
#define TEST_MODULE_READ_LOG 2 /* ptr: TestModuleLog */

#define TEST_MODULE_LOG_LENGTH 32

/* The frame's record of one pin, as pin(index) gives it. */
typedef struct TestModulePinProbe {
  int32_t bound;          /* the pin has its module */
  int32_t index;          /* as the pin stores it */
  int32_t status;         /* the pin's status now */
  int32_t datatype;       /* as the pin stores it */
  int32_t home;           /* TEST_MODULE_HOME_... */
  uintptr_t storage;      /* the frame-provided word */
  uintptr_t fieldAddress; /* the module field the pin describes, or 0 */
} TestModulePinProbe;

#define TEST_MODULE_HOME_NONE 0    /* variable is null */
#define TEST_MODULE_HOME_FIELD 1   /* variable is the described module field */
#define TEST_MODULE_HOME_STORAGE 2 /* variable is the pin's own storage */
#define TEST_MODULE_HOME_OTHER 3   /* anything else: a fault */

/* What happened inside the instance since it was created. */
typedef struct TestModuleLog {
  /* Indices the frame asked getPinProperties for during the last open. */
  int32_t openAskCount;
  int32_t openAsks[TEST_MODULE_LOG_LENGTH];
  int32_t opens;
  /* Every onPinStatusChanged: the pin's index, the status it showed and
   * what valueNow answered for it. */
  int32_t statusCount;
  int32_t statusPin[TEST_MODULE_LOG_LENGTH];
  int32_t statusSeen[TEST_MODULE_LOG_LENGTH];
  float valueAtChange[TEST_MODULE_LOG_LENGTH];
  /* Every onMidi: the extra it was given. */
  int32_t midiCount;
  uint32_t midiExtra[TEST_MODULE_LOG_LENGTH];
  /* Process calls that reached the module, of either process function. */
  int32_t processCalls;
  int32_t sleepCountdown;
} TestModuleLog;

#endif /* FRAME_TESTS_TEST_MODULE_PROBE_H */
