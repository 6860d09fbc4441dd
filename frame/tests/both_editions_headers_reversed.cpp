// A host includes the interfaces of both editions: here the event-queue
// edition's comes first, so that neither header depends on the order.
// clang-format off
#include "eventframe/interface.h"
#include "frame/interface.h"
// clang-format on

static_assert(static_cast<int>(MOD_CLOSE) ==
                  static_cast<int>(eventframe::MOD_CLOSE),
              "both editions close with the same opcode");
static_assert(sizeof(ModuleInfo) == sizeof(eventframe::ModuleInfo),
              "both editions share the module information record");
