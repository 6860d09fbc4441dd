// The binary interface of the event-queue edition of the module frame: one
// exported entry, `main`, and the EventModuleDescriptor through which the
// host drives an instance. Events are queued by time through the dispatcher
// (MOD_QUEUE_EVENT) and handled by the frame's block driver at their sample.
//
// This edition shares no source with the first frame; the shared records
// (HostEvent, PinInfo, ModuleInfo) are declared here again with the same
// layout, inside namespace eventframe so that a host can include both
// editions' headers.
#ifndef EVENTFRAME_INTERFACE_H
#define EVENTFRAME_INTERFACE_H

#include <cstddef>
#include <cstdint>

namespace eventframe {

// callback(descriptor address, opcode, a, b, c, d); d is always 0.
using HostCallback = intptr_t (*)(void* descriptor, int32_t opcode, intptr_t a,
                                  intptr_t b, intptr_t c, intptr_t d);

enum HostOpcode : int32_t {
  HOST_SET_PIN_STATUS = 0,       // a pin, b status, c clock it takes effect
  HOST_QUERY_PIN = 1,            // a pin; nonzero answer means yes
  HOST_FORWARD_PIN_VALUE = 2,    // a pin, b value: pins of datatype 1
  HOST_GET_SAMPLE_CLOCK = 3,     // answer: the host's clock (open, resume)
  HOST_SEND_MIDI = 4,            // a pin, b packed message, c clock it is due
  HOST_GET_PIN_BUFFER = 7,       // a pin; answer: its float buffer
  HOST_GET_BUFFER_CLOCK = 8,     // a pin; clock minus answer = index of now
  HOST_SLEEP = 10,               // the module may stop being processed
  HOST_GET_TOTAL_PIN_COUNT = 14  // answer: pins of the instance
};

// Filled by MOD_GET_MODULE_INFO into the host's record; this edition writes
// name, id and about only.
struct ModuleInfo {
  const char* name;
  const char* id;
  const char* about;
  uint32_t reserved1;
  uint32_t reserved2;
  int32_t frameVersion;  // not written by this edition
};

// An event as the host hands it to MOD_QUEUE_EVENT; copied at once.
struct HostEvent {
  uint32_t time;     // sample clock at which it takes effect
  int32_t type;      // EVENT_PIN_STATUS or EVENT_MIDI
  int32_t value;     // pin status: new status; MIDI: packed message
  uint32_t extra;    // pin status: new value; MIDI: low 16 bits passed on
  uintptr_t target;  // pin status: pin index
};

enum EventType : int32_t {
  EVENT_PIN_STATUS = 0,
  EVENT_MIDI = 2,
  EVENT_DEFERRED_CALL = 3  // made only by the frame's scheduleCall
};

// One pin as the module describes it (MOD_GET_PIN_PROPERTIES, and the
// frame's own walk at open, which zeroes the record before each request).
// The texts are static data of the plug-in.
struct PinInfo {
  void* variable;           // module field holding the value; null: frame's
  int32_t direction;        // PIN_INPUT or PIN_OUTPUT
  int32_t datatype;         // PinDatatype
  const char* name;         // shown by the host
  const char* defaultText;  // default value as text, or null
  const char* extraText;    // list choices or four numbers, or null
  uint32_t flags;           // PIN_FLAG_REPEAT or 0
  uint32_t reserved;        // neither written by modules nor read
};

enum PinDatatype : int32_t {
  PIN_ENUM = 0,
  PIN_FORWARDED = 1,  // value forwarded to the host, nothing stored
  PIN_MIDI = 2,
  PIN_BOOL = 4,
  PIN_AUDIO = 5,
  PIN_INT = 6
};
enum PinDirection : int32_t { PIN_INPUT = 0, PIN_OUTPUT = 1 };
enum PinStatus : int32_t { PIN_STOPPED = 0, PIN_STATIC = 1, PIN_RUNNING = 2 };
constexpr uint32_t PIN_FLAG_REPEAT = 8;

struct EventModuleDescriptor;

// Both entries take the descriptor's address as first argument.
using DispatcherEntry = intptr_t (*)(EventModuleDescriptor* descriptor,
                                     int32_t opcode, int32_t index,
                                     intptr_t value, void* ptr, float number);
using ProcessEntry = void (*)(EventModuleDescriptor* descriptor, int32_t start,
                              int32_t count);

// Embedded in the module object; zeroed, then the five named fields set,
// never written again. Valid until MOD_CLOSE returns.
struct EventModuleDescriptor {
  uint32_t moduleTag;          // the module kind's value
  DispatcherEntry dispatcher;  // the dispatcher entry
  uint32_t reserved1[6];       // 0
  void* object;                // the module object
  uint32_t reserved2;          // 0
  int32_t version;             // 1
  ProcessEntry processEntry;   // the process entry; never changes
  uint32_t reserved3[15];      // 0
};

enum ModuleOpcode : int32_t {
  MOD_OPEN = 0,
  MOD_CLOSE = 1,               // destroys the instance; answers 1
  MOD_SET_SAMPLE_RATE = 2,     // number
  MOD_SET_BLOCK_SIZE = 3,      // value
  MOD_RESERVED_QUERY_B = 4,    // ptr
  MOD_RESERVED_QUERY_A = 5,    // ptr
  MOD_GET_PIN_PROPERTIES = 6,  // index, ptr: PinInfo
  MOD_QUEUE_EVENT = 7,         // ptr: HostEvent
  MOD_RESUME = 8,
  MOD_GET_MODULE_INFO = 9,  // ptr: ModuleInfo
  MOD_IS_QUEUE_EMPTY = 10,
  MOD_GET_FRAME_VERSION = 11  // answers EVENT_FRAME_VERSION
};

constexpr int32_t EVENT_FRAME_VERSION = 1001;

// The plug-in's only export: creates one instance and answers its
// descriptor, or null when it cannot be allocated.
using MainFunction = EventModuleDescriptor* (*)(HostCallback callback);

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(ModuleInfo) == 24, "ModuleInfo size");
static_assert(sizeof(HostEvent) == 20, "HostEvent size");
static_assert(offsetof(HostEvent, extra) == 12, "HostEvent.extra");
static_assert(offsetof(HostEvent, target) == 16, "HostEvent.target");
static_assert(sizeof(PinInfo) == 32, "PinInfo size");
static_assert(offsetof(PinInfo, flags) == 24, "PinInfo.flags");
static_assert(sizeof(EventModuleDescriptor) == 108, "descriptor size");
static_assert(offsetof(EventModuleDescriptor, moduleTag) == 0, "moduleTag");
static_assert(offsetof(EventModuleDescriptor, dispatcher) == 4, "dispatcher");
static_assert(offsetof(EventModuleDescriptor, reserved1) == 8, "reserved1");
static_assert(offsetof(EventModuleDescriptor, object) == 32, "object");
static_assert(offsetof(EventModuleDescriptor, reserved2) == 36, "reserved2");
static_assert(offsetof(EventModuleDescriptor, version) == 40, "version");
static_assert(offsetof(EventModuleDescriptor, processEntry) == 44,
              "processEntry");
static_assert(offsetof(EventModuleDescriptor, reserved3) == 48, "reserved3");
#endif

}  // namespace eventframe

#endif  // EVENTFRAME_INTERFACE_H
