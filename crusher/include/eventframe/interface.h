// The binary interface of the event-queue edition of the module frame
// (".sep" files): one exported entry, `main`, and the EventModuleDescriptor
// through which the host drives an instance. Events are queued by time
// through the dispatcher (MOD_QUEUE_EVENT) and handled by the frame's block
// driver at their own sample, between the spans into which it splits each
// process call. A host author needs nothing else.
//
// This edition shares no source with the first frame; the records both use
// (HostEvent, PinInfo, ModuleInfo) are declared here again with the same
// layout, inside namespace eventframe, so that a host can include both
// editions' headers, in either order. C++ only; it compiles alone.
//
// ---- Lifecycle of an instance ------------------------------------------
//
//        main(callback): any time while the file is loaded
//              |
//              v
//   +------------ CREATED -------------+  MOD_GET_MODULE_INFO,
//   |  clock 0, no pins, empty queue;  |  MOD_GET_FRAME_VERSION,
//   |  a process call renders nothing; |  MOD_GET_PIN_PROPERTIES,
//   |  events may be queued: those     |  MOD_SET_SAMPLE_RATE,
//   |  falling due are dropped unheard |  MOD_SET_BLOCK_SIZE,
//   +----------------------------------+  MOD_IS_QUEUE_EMPTY (also OPEN)
//        | MOD_OPEN              | MOD_CLOSE
//        v                       v
//   +-------------- OPEN --------+-----+      +--------------------+
//   |  clock taken from the host,|     |----->|  GONE: descriptor, |
//   |  pins built; process calls |     |      |  object and every  |
//   |  render in spans split at  |     |      |  queued event are  |
//   |  queued events; MOD_RESUME |     |      |  freed             |
//   +----------------------------+-----+      +--------------------+
//        | MOD_OPEN again: clock taken again, pins rebuilt
//        +--> OPEN
//
// All calls into one instance come from one thread at a time and never
// overlap; every host request a module makes happens inside one of them.
// Nothing is thrown across the interface and nothing fails loudly: failure
// is 0, a null pointer, or a request ignored.
//
// Host misuse and what it gets:
//   - a process call before MOD_OPEN renders nothing and writes no buffer;
//     events falling due in it are released without effect;
//   - a status event for a pin index the instance lacks, an event of an
//     unknown type and an EVENT_DEFERRED_CALL sent by the host are dropped;
//   - a dispatcher or process call with a null descriptor (or one whose
//     object is null) answers 0 and does nothing;
//   - MOD_CLOSE first closes the instance (pins released; later events
//     dropped and process calls render nothing, as before open), then frees
//     it: after MOD_CLOSE returns, any call through the descriptor is the
//     host's fault.
#ifndef EVENTFRAME_INTERFACE_H
#define EVENTFRAME_INTERFACE_H

#include <cstddef>
#include <cstdint>

namespace eventframe {

// callback(descriptor address, opcode, a, b, c, d); d is always 0. Requests
// are made only from inside the host's calls into the module. A module whose
// callback is null asks nothing: every answer reads 0.
using HostCallback = intptr_t (*)(void* descriptor, int32_t opcode, intptr_t a,
                                  intptr_t b, intptr_t c, intptr_t d);

enum HostOpcode : int32_t {
  // a pin index, b PinStatus, c the sample clock from which it holds (the
  // frame's clock: an event's own sample while it is handled). Made at
  // MOD_OPEN and while events are handled. The answer is not read.
  HOST_SET_PIN_STATUS = 0,
  // a pin index; a nonzero answer means yes. Offered to modules; the crusher
  // never asks it.
  HOST_QUERY_PIN = 1,
  // a pin index, b the new value: made while a status event for a pin of
  // datatype PIN_FORWARDED is handled, instead of storing the value.
  HOST_FORWARD_PIN_VALUE = 2,
  // Answer: the host's sample clock (unsigned 32 bits, may wrap). Asked at
  // MOD_OPEN and MOD_RESUME only; the frame counts on its own in between.
  HOST_GET_SAMPLE_CLOCK = 3,
  // a PIN_MIDI output's index, b the packed message, c the sample clock at
  // which it is due. The answer is not read.
  HOST_SEND_MIDI = 4,
  // a PIN_AUDIO pin's index. Made at MOD_OPEN only, for audio pins
  // described without a variable. Answer: the pin's float buffer, kept
  // until MOD_CLOSE.
  HOST_GET_PIN_BUFFER = 7,
  // a PIN_AUDIO pin's index. Answer B such that the frame's clock minus B is
  // the index of now's sample in that pin's buffer, inside the buffer.
  HOST_GET_BUFFER_CLOCK = 8,
  // The module's output will not change: the host may stop calling the
  // process entry. Made from a process call once the sleep countdown has
  // run out and no event is queued, then on every further call; process
  // calls may go on.
  HOST_SLEEP = 10,
  // Answer: the number of pins of the instance, indices 0 to count - 1.
  // Asked at MOD_OPEN. 0 or below means no pins; indices past the pins the
  // module describes stay unbound unless the last carries PIN_FLAG_REPEAT.
  HOST_GET_TOTAL_PIN_COUNT = 14
  // This edition never makes HOST_MODULE_OPENED (11) or
  // HOST_SET_PROCESS_FUNCTION (22): its process entry never changes.
};

// The host's record, filled by MOD_GET_MODULE_INFO. The texts are static
// data of the plug-in, valid while the file is loaded.
struct ModuleInfo {
  const char* name;      // the module's name
  const char* id;        // the same text as name
  const char* about;     // lines separated by '\n'
  uint32_t reserved1;    // never written
  uint32_t reserved2;    // never written
  int32_t frameVersion;  // never written: MOD_GET_FRAME_VERSION answers it
};

// An event as the host hands it to MOD_QUEUE_EVENT: copied at once, so the
// record may be reused as soon as the call returns. Events may be queued in
// any order and at any time; they are handled at their sample.
struct HostEvent {
  // Sample clock at which it takes effect. A time before the frame's clock
  // is handled at the start of the next process call (MOD_RESUME moves such
  // events up to the host's clock); a time at the end of a call's span
  // waits for the next call.
  uint32_t time;
  // EVENT_PIN_STATUS or EVENT_MIDI; any other is queued and dropped when
  // due; EVENT_DEFERRED_CALL is refused at once.
  int32_t type;
  int32_t value;  // pin status: the new PinStatus; MIDI: packed message
  // Pin status: the pin's new value, stored by datatype into its variable
  // at the event's sample, before the module is told (PIN_ENUM its low 16
  // bits, PIN_BOOL 1 if nonzero, PIN_INT all of it; nothing for the rest).
  // MIDI: the low 16 bits reach the module.
  uint32_t extra;
  // Pin status: the pin index (an index the instance lacks is dropped).
  uintptr_t target;
};

enum EventType : int32_t {
  EVENT_PIN_STATUS = 0,
  EVENT_MIDI = 2,
  EVENT_DEFERRED_CALL = 3  // made only by the frame's scheduleCall
};

// One pin as the module describes it (MOD_GET_PIN_PROPERTIES, and the
// frame's own walk at open, which zeroes the record before each request).
// The texts are static data of the plug-in, valid while it is loaded.
struct PinInfo {
  // The module field holding the value, valid until MOD_CLOSE; not written
  // for a pin whose value the frame keeps. The host writes only a PIN_AUDIO
  // pin's buffer address there (before the first process call): control
  // values travel in a status event's extra, and the frame stores them.
  void* variable;
  int32_t direction;        // PIN_INPUT or PIN_OUTPUT
  int32_t datatype;         // PinDatatype
  const char* name;         // the pin's name, unique in the module
  const char* defaultText;  // default value as text; not written if none
  const char* extraText;    // list choices or four numbers; not written if
                            // none
  uint32_t flags;           // PIN_FLAG_REPEAT; not written if no flag is set
  uint32_t reserved;        // neither written by modules nor read
};

enum PinDatatype : int32_t {
  PIN_ENUM = 0,       // int16_t: the chosen list value
  PIN_FORWARDED = 1,  // value forwarded to the host, nothing stored
  PIN_MIDI = 2,       // no value: messages travel as events
  PIN_BOOL = 4,       // 8-bit value
  PIN_AUDIO = 5,      // float*: address of the pin's sample buffer
  PIN_INT = 6         // int32_t; 3 and above 6 hold no value
};
enum PinDirection : int32_t { PIN_INPUT = 0, PIN_OUTPUT = 1 };
// PIN_STATIC: changed once and holds its new value; a pin shows it only
// while its module handles the change.
enum PinStatus : int32_t { PIN_STOPPED = 0, PIN_STATIC = 1, PIN_RUNNING = 2 };
// PinInfo.flags: the last pin described is repeated over every index up to
// the host's total pin count, with the value kept by the frame.
constexpr uint32_t PIN_FLAG_REPEAT = 8;

struct EventModuleDescriptor;

// Both entries take the descriptor's address (main's answer) as first
// argument; a null one, or one whose object is null, is refused (0).
//
// The dispatcher: opcode one of ModuleOpcode, any other answers 0 and does
// nothing; never called from inside a process call.
using DispatcherEntry = intptr_t (*)(EventModuleDescriptor* descriptor,
                                     int32_t opcode, int32_t index,
                                     intptr_t value, void* ptr, float number);
// A process call: start the index of the first sample in every pin buffer,
// count the samples; start + count lies within every buffer. The frame's
// clock advances by count (each call is taken to begin where the previous
// one ended). A count of 0 handles every queued event and renders nothing;
// a negative count is ignored. Allocates nothing; frees the events it
// handles.
using ProcessEntry = void (*)(EventModuleDescriptor* descriptor, int32_t start,
                              int32_t count);

// Embedded in the module object; zeroed, then the five named fields set,
// never written again. The host reads it and never writes it. Valid until
// MOD_CLOSE returns.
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

// Requests through the dispatcher, in any state from main to MOD_CLOSE
// unless said otherwise. Fields of the host's records that the module does
// not write keep what the host put there.
enum ModuleOpcode : int32_t {
  // Takes the host's clock, asks the pin count and builds the pin array as
  // the first edition does. Answers 0. May come again (pins rebuilt, clock
  // taken again). May allocate; without memory the instance has no pins.
  MOD_OPEN = 0,
  // Closes the instance, then frees it with every queued event. Answers 1,
  // in any state.
  MOD_CLOSE = 1,
  MOD_SET_SAMPLE_RATE = 2,   // number: hertz, taken as it comes; answers 0
  MOD_SET_BLOCK_SIZE = 3,    // value: samples, taken as it comes; answers 0
  MOD_RESERVED_QUERY_B = 4,  // ptr; answers 0
  MOD_RESERVED_QUERY_A = 5,  // ptr; answers 0
  // index, ptr: the host's PinInfo. 1 and the record filled for each pin
  // the module has; 0 for any other index or a null ptr, the record left
  // alone. The answers never change. No allocation, no host request.
  MOD_GET_PIN_PROPERTIES = 6,
  // ptr: the host's HostEvent, copied into the queue; answers 0. One small
  // allocation; without memory (or with a null ptr) the event is dropped
  // and the queue stays as it was.
  MOD_QUEUE_EVENT = 7,
  // Takes the host's clock again; queued events before it move up to it,
  // in their order. Answers 0.
  MOD_RESUME = 8,
  // ptr: the host's ModuleInfo; name, id and about filled, answers 1; 0 for
  // a null ptr.
  MOD_GET_MODULE_INFO = 9,
  MOD_IS_QUEUE_EMPTY = 10,    // answers 1 when no event is queued, else 0
  MOD_GET_FRAME_VERSION = 11  // answers EVENT_FRAME_VERSION
  // MOD_CUSTOM (12) is not part of this edition: it answers 0.
};

constexpr int32_t EVENT_FRAME_VERSION = 1001;

// The plug-in's only export, `main`: any time while the file is loaded,
// each call creates one instance (CREATED above) and answers its
// descriptor, or null when it cannot be allocated. callback may be null (the
// module then asks nothing). No host request is made.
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
