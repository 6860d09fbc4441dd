// A host includes the interfaces of both editions. The frame's comes first
// here; the host library includes them the other way round.
#include "frame/interface.h"
// clang-format off
#include "eventframe/interface.h"
// clang-format on

static_assert(PIN_FLAG_REPEAT == eventframe::PIN_FLAG_REPEAT,
              "both editions mark a repeated pin alike");
static_assert(sizeof(PinInfo) == sizeof(eventframe::PinInfo),
              "both editions share the pin record");
static_assert(sizeof(HostEvent) == sizeof(eventframe::HostEvent),
              "both editions share the event record");
