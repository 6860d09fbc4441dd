/*
 * The binary interface between a host and a plug-in built on the module
 * frame (".sem" files): host service opcodes, the records exchanged,
 * dispatcher opcodes, event types, pin datatypes and statuses, and the two
 * exported entry points. A host author needs nothing else.
 *
 * Plain C, so that any host can include it; it compiles alone as C and C++
 * and beside the event-queue edition's header in either order. Every record
 * is zeroed by whoever creates it before it is filled, so padding on 64-bit
 * targets reads 0. On 32-bit targets the layout is fixed to the byte; the
 * offsets and sizes are asserted at the end.
 *
 * ---- Lifecycle of an instance ------------------------------------------
 *
 *            getModuleProperties(0, info): any time while the file is loaded
 *                      |
 *       makeModule(0, MAKE_MODULE_KIND, callback, hostData)
 *                      |
 *                      v
 *   +--------------- CREATED ----------------+  MOD_SET_SAMPLE_RATE,
 *   |  no pins; the process entry does       |  MOD_SET_BLOCK_SIZE,
 *   |  nothing; status events are ignored    |  MOD_GET_PIN_PROPERTIES
 *   +----------------------------------------+  (also when OPEN)
 *        | MOD_OPEN                  | MOD_CLOSE
 *        v                           v
 *   +----------------- OPEN ---------+-------+      +------------------+
 *   |  pins built, the module's own  |       |----->|  GONE: the       |
 *   |  process function in force;    |       |      |  descriptor and  |
 *   |  process calls and events, one |       |      |  object are      |
 *   |  at a time, never overlapping  |       |      |  freed           |
 *   +--------------------------------+-------+      +------------------+
 *        | MOD_OPEN again: resets the module and rebuilds its pins
 *        +--> OPEN
 *
 * All calls into one instance come from one thread at a time and never
 * overlap (a host call made by the module happens inside the host's call
 * into it). Instances of one plug-in share nothing but the C library's
 * rand() state. Nothing is thrown across the interface and nothing fails
 * loudly: failure is 0, a null pointer or a request ignored.
 *
 * Host misuse and what it gets:
 *   - a process call before MOD_OPEN renders nothing and writes no buffer;
 *   - a status event before MOD_OPEN, or for a pin index the instance does
 *     not have, is ignored; an event of an unknown type is ignored;
 *   - a dispatcher call with a null descriptor (or one whose object is
 *     null) answers 0 and does nothing; so does an event entry call with a
 *     null object or event;
 *   - MOD_CLOSE first closes the instance (its pins released, the process
 *     entry back to the one that does nothing, so that events and process
 *     calls reaching a closed instance are ignored), then frees it: after
 *     MOD_CLOSE returns, the descriptor's memory is gone and any call
 *     through it is the host's fault.
 */
#ifndef FRAME_INTERFACE_H
#define FRAME_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host services ------------------------------------------------------
 * A module calls the host through the HostCallback it received from
 * makeModule: callback(descriptor address, opcode, a, b, c, d). The first
 * argument is the address makeModule answered, so a host with several
 * instances tells them apart by it. Requests are made only from inside the
 * host's own calls into the module (dispatcher, process entry, event entry),
 * never from another thread or after such a call returned. d is always 0.
 * A module whose callback is null asks nothing: every answer reads 0. */
typedef intptr_t (*HostCallback)(void* descriptor, int32_t opcode, intptr_t a,
                                 intptr_t b, intptr_t c, intptr_t d);

enum HostOpcode {
  /* a pin index, b PinStatus, c the sample clock from which it holds. Made
   * for output pins at MOD_OPEN and while a status event is handled. The
   * answer is not read. */
  HOST_SET_PIN_STATUS = 0,
  /* a pin index; a nonzero answer means yes. Only the event-queue edition
   * offers it, and no module of ours asks it. */
  HOST_QUERY_PIN = 1,
  /* a pin index, b the new value. Only the event-queue edition makes it. */
  HOST_FORWARD_PIN_VALUE = 2,
  /* Answer: the sample clock (an unsigned 32-bit count of samples that may
   * wrap) of now; inside a process call, of the span's first sample. */
  HOST_GET_SAMPLE_CLOCK = 3,
  /* a PIN_MIDI output's index, b the packed message (MIDI_PACK), c the
   * sample clock at which it is due: now plus the sample's position in the
   * span, or the time of the event it passes on. Made inside process calls
   * and while events are handled. The answer is not read. */
  HOST_SEND_MIDI = 4,
  /* a PIN_AUDIO pin's index. Made at MOD_OPEN only, once for each audio pin
   * described without a variable. Answer: the address of the pin's buffer
   * of floats, which the module keeps until MOD_CLOSE. */
  HOST_GET_PIN_BUFFER = 7,
  /* a PIN_AUDIO pin's index. Answer B such that the current sample clock
   * minus B is the index of now's sample in that pin's buffer; the host
   * answers so that the index lies inside the buffer. Made while a status
   * event is handled, to read an input's new value. */
  HOST_GET_BUFFER_CLOCK = 8,
  /* The module's output will not change any more: the host may stop calling
   * its process entry until an input changes. Made from a process call,
   * then again on every further process call; process calls may go on. */
  HOST_SLEEP = 10,
  /* c the address of an area of HOST_MODULE_OPENED_AREA_SIZE bytes inside
   * the module, valid until MOD_CLOSE. Made at MOD_OPEN by the biquad and
   * the arpeggiator. The host may write at most that many bytes into it;
   * the module reads nothing back, nor the answer. */
  HOST_MODULE_OPENED = 11,
  /* Answer: the number of pins of the instance, indices 0 to count - 1.
   * Made at MOD_OPEN, first. 0 or below means no pins. A count above the
   * pins the module describes leaves the indices past them unbound (events
   * for them are ignored) unless the last pin carries PIN_FLAG_REPEAT. */
  HOST_GET_TOTAL_PIN_COUNT = 14,
  /* descriptor.processEntry has changed: from now on the host calls the
   * entry it holds now. Made at MOD_OPEN and while events are handled, at
   * most once for each change, never from inside a process call. */
  HOST_SET_PROCESS_FUNCTION = 22
};

/* Size of the area a module hands over with HOST_MODULE_OPENED. */
#define HOST_MODULE_OPENED_AREA_SIZE 100

/* ---- ModuleInfo ---------------------------------------------------------
 * The host's record, filled by getModuleProperties. The texts are static
 * data of the plug-in: valid while the file is loaded, never freed or
 * changed, NUL-terminated. */
typedef struct ModuleInfo {
  const char* name;     /* written for index 0: the module's name */
  const char* id;       /* written for index 0: the same text as name */
  const char* about;    /* written for index 0: lines separated by '\n' */
  uint32_t reserved1;   /* never written */
  uint32_t reserved2;   /* never written */
  int32_t frameVersion; /* FRAME_VERSION, written for every index */
} ModuleInfo;

#define FRAME_VERSION 2120

/* ---- HostEvent ----------------------------------------------------------
 * The host's record, handed to descriptor.eventEntry (in the event-queue
 * edition, to MOD_QUEUE_EVENT). The module reads it during the call only
 * and never writes it. */
typedef struct HostEvent {
  /* The sample clock at which it takes effect; this edition handles the
   * event at once, whatever the time, and passes it on to onMidi. */
  uint32_t time;
  /* EVENT_PIN_STATUS, EVENT_MIDI or EVENT_CALL; any other is ignored. */
  int32_t type;
  /* EVENT_PIN_STATUS: the new PinStatus (the host wrote the input's new
   * value into the pin's variable before sending it). EVENT_MIDI: the
   * packed message. */
  int32_t value;
  /* EVENT_MIDI: the low 16 bits reach the module; read for no other type
   * (the event-queue edition gives it a use of its own). */
  uint32_t extra;
  /* EVENT_PIN_STATUS: the pin index (an index the instance lacks is
   * ignored). EVENT_CALL: an EventCallFunction called with the module
   * object, or 0 for nothing. */
  uintptr_t target;
} HostEvent;

enum EventType {
  EVENT_PIN_STATUS = 0,
  EVENT_MIDI = 2,
  EVENT_DEFERRED_CALL = 3, /* event-queue edition only, made by its frame */
  EVENT_CALL = 21
};

/* An EVENT_CALL target: a plain function called with the module object. No
 * module of ours gives the host one. */
typedef void (*EventCallFunction)(void* object);

/* ---- ModuleDescriptor ---------------------------------------------------
 * Embedded in every module object and filled when it is constructed: zeroed
 * as a whole, then the named fields set. The host identifies an instance by
 * this record's address. Only processEntry changes afterwards (announced by
 * HOST_SET_PROCESS_FUNCTION). The host reads the record and never writes
 * it; it lives until MOD_CLOSE returns. */
struct ModuleDescriptor;

/* The dispatcher: descriptor is the address makeModule answered, opcode one
 * of ModuleOpcode (any other, negative ones too, answers 0 and does
 * nothing); index, value, ptr and number as each opcode says, unused ones
 * ignored. A null descriptor, or one whose object is null, answers 0. */
typedef intptr_t (*DispatcherEntry)(struct ModuleDescriptor* descriptor,
                                    int32_t opcode, int32_t index,
                                    intptr_t value, void* ptr, float number);
/* A process call: object is descriptor.object (not the descriptor), start
 * the index of the span's first sample in every pin buffer, count the
 * samples to render; start + count lies within every buffer. A count of 0
 * renders nothing (a module may take its controls from the sample at start
 * when start lies inside the block; from a start at or past the block's end
 * it reads nothing); a negative count renders nothing either. Makes no allocation
 * and no host request but HOST_GET_SAMPLE_CLOCK, HOST_SEND_MIDI and
 * HOST_SLEEP. The host calls the entry the descriptor holds at the time of
 * the call. */
typedef void (*ProcessEntry)(void* object, int32_t start, int32_t count);
/* An event, handled at once: object as for ProcessEntry, event the host's
 * record (read during the call only). Never called from inside a process
 * call. A null object or event is ignored. */
typedef void (*EventEntry)(void* object, HostEvent* event);

typedef struct ModuleDescriptor {
  uint32_t moduleTag;         /* fixed per module kind */
  int32_t version;            /* MODULE_DESCRIPTOR_VERSION */
  uintptr_t hostData;         /* makeModule's hostData, never read */
  void* object;               /* the module object: first argument of the
                                 process and event entries */
  uint32_t reserved0;         /* 0 */
  DispatcherEntry dispatcher; /* the dispatcher entry; never changes */
  ProcessEntry processEntry;  /* the current process function's entry; one
                                 that does nothing until MOD_OPEN */
  EventEntry eventEntry;      /* the event entry; never changes */
  uint32_t reserved[4];       /* 0 */
} ModuleDescriptor;

#define MODULE_DESCRIPTOR_VERSION 1

/* ---- Dispatcher opcodes -------------------------------------------------
 * Requests from the host to a module through descriptor.dispatcher, in any
 * state from makeModule to MOD_CLOSE unless said otherwise, never from
 * inside a process call. The event-queue edition answers the ones marked
 * (queue) as well; this edition answers 0 for them and does nothing. */
enum ModuleOpcode {
  /* Resets the module, asks HOST_GET_TOTAL_PIN_COUNT, asks the module about
   * its pins (index 0 on, until it answers 0 or the count is reached, then
   * the last pin bound once more), builds the pin array and installs the
   * module's process function. Answers 0. May come again: the module is
   * reset and its pins rebuilt (the earlier pins are freed first). The host
   * answers HOST_GET_PIN_BUFFER for every audio pin from now on. May
   * allocate; if the pin array cannot be had, the instance has no pins. */
  MOD_OPEN = 0,
  /* Closes the instance (pins released, the process entry back to the one
   * that does nothing), then frees it with its descriptor. Answers 1. In
   * any state, also without MOD_OPEN. Nothing may be called through the
   * descriptor afterwards. */
  MOD_CLOSE = 1,
  /* number: the sample rate in hertz, as a float, taken as it comes (no
   * range is checked). Answers 0. Modules read it at MOD_OPEN: set it
   * before. */
  MOD_SET_SAMPLE_RATE = 2,
  /* value: samples per block, taken as it comes. Answers 0. Read whenever a
   * module starts its sleep countdown (one block of samples). */
  MOD_SET_BLOCK_SIZE = 3,
  MOD_RESERVED_QUERY_B = 4, /* (queue) */
  MOD_RESERVED_QUERY_A = 5, /* (queue) */
  /* index: a pin index; ptr: the host's PinInfo. Answers 1 and fills the
   * record for each pin the module has, 0 for any other index (negative
   * ones too) or a null ptr, leaving the record untouched. Fields a pin
   * leaves unset keep what the host put there: zero the record first. In
   * any state; the answers never change. No allocation, no host request. */
  MOD_GET_PIN_PROPERTIES = 6,
  MOD_QUEUE_EVENT = 7, /* (queue) */
  /* The host resumes processing after a pause. Answers 0; no module of this
   * edition does anything. */
  MOD_RESUME = 8,
  MOD_GET_MODULE_INFO = 9,    /* (queue) */
  MOD_IS_QUEUE_EMPTY = 10,    /* (queue) */
  MOD_GET_FRAME_VERSION = 11, /* (queue) */
  /* value, index, ptr passed to the module's onCustom in that order.
   * Answers 0; no module of ours does anything. */
  MOD_CUSTOM = 12
};

/* ---- Pins ---------------------------------------------------------------
 * PinInfo is filled by a module for each pin index: for the host through
 * MOD_GET_PIN_PROPERTIES and for the frame at MOD_OPEN (zeroed before each
 * request). The frame reads only variable, datatype and flags. Every text is
 * static data of the plug-in, valid while the file is loaded. */
typedef struct PinInfo {
  /* The module field holding the pin's value (PinDatatype says its type),
   * valid until MOD_CLOSE. The host writes control values there before the
   * status event that announces them, and an audio pin's buffer address
   * before the first process call. Not written for a pin whose value lives
   * in the frame (a PIN_MIDI pin). */
  void* variable;
  int32_t direction;       /* PIN_INPUT or PIN_OUTPUT */
  int32_t datatype;        /* PIN_ENUM ... PIN_INT */
  const char* name;        /* the pin's name, unique in the module */
  const char* defaultText; /* default value as text; not written if none */
  /* A list input's choices "Label=value,...", for some audio inputs four
   * comma-separated numbers; not written if none. */
  const char* extraText;
  uint32_t flags;    /* PIN_FLAG_REPEAT; not written if no flag is set */
  uint32_t reserved; /* neither written nor read */
} PinInfo;

enum PinDatatype {
  PIN_ENUM = 0,  /* int16_t: the chosen list value */
  PIN_MIDI = 2,  /* no value: messages travel as events and HOST_SEND_MIDI */
  PIN_BOOL = 4,  /* 8-bit value */
  PIN_AUDIO = 5, /* float*: address of the pin's sample buffer */
  PIN_INT = 6    /* int32_t; datatypes 1, 3 and above 6 hold no value */
};

enum PinDirection { PIN_INPUT = 0, PIN_OUTPUT = 1 };

/* As the host delivers it for inputs (EVENT_PIN_STATUS) and as modules
 * report it for outputs (HOST_SET_PIN_STATUS). */
enum PinStatus {
  PIN_STOPPED = 0, /* the signal does not change */
  PIN_STATIC = 1,  /* it changed once and holds its new value */
  PIN_RUNNING = 2  /* it changes from sample to sample */
};

/* PinInfo.flags. An enumerator rather than a macro, so that a host may
 * include the event-queue edition's header, which has its own, as well.
 * PIN_FLAG_REPEAT on the last pin described extends its datatype to every
 * index up to the host's total pin count, with the value kept by the frame. */
enum PinFlag { PIN_FLAG_REPEAT = 8 };

/* A MIDI message in one word: status byte in bits 0-7, first data byte in
 * bits 8-15, second data byte in bits 16-23, bits 24-31 zero (and not read
 * on the way in). */
#define MIDI_PACK(status, data1, data2)                                      \
  ((int32_t)(((uint32_t)(status)&0xffu) | (((uint32_t)(data1)&0xffu) << 8) | \
             (((uint32_t)(data2)&0xffu) << 16)))

/* ---- Exported entry points of a ".sem" plug-in --------------------------
 * Both may be called at any time while the file is loaded, from any one
 * thread at a time; neither throws.
 *
 * getModuleProperties(index, info): info the host's record (null answers 0
 *   and writes nothing). Writes FRAME_VERSION into info->frameVersion for
 *   any index; for index 0 fills name, id and about and answers 1; any
 *   other index answers 0 and writes nothing else. No allocation.
 * makeModule(index, kind, callback, hostData): index 0 and kind
 *   MAKE_MODULE_KIND allocate and construct an instance and answer the
 *   address of its descriptor (CREATED in the lifecycle above); anything
 *   else answers null without allocating, and so does a failed allocation.
 *   callback may be null (the module then asks nothing); hostData is kept
 *   in the descriptor and never read. No host request is made. */
typedef int32_t (*GetModulePropertiesFunction)(int32_t index, ModuleInfo* info);
typedef ModuleDescriptor* (*MakeModuleFunction)(int32_t index, int32_t kind,
                                                HostCallback callback,
                                                uintptr_t hostData);

#define MAKE_MODULE_KIND 1

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- 32-bit layout ------------------------------------------------------ */
#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
#define FRAME_STATIC_ASSERT static_assert
#else
#define FRAME_STATIC_ASSERT _Static_assert
#endif
FRAME_STATIC_ASSERT(sizeof(ModuleInfo) == 24, "ModuleInfo size");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, name) == 0, "ModuleInfo.name");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, id) == 4, "ModuleInfo.id");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, about) == 8, "ModuleInfo.about");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, reserved1) == 12, "ModuleInfo+12");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, reserved2) == 16, "ModuleInfo+16");
FRAME_STATIC_ASSERT(offsetof(ModuleInfo, frameVersion) == 20,
                    "ModuleInfo.frameVersion");

FRAME_STATIC_ASSERT(sizeof(ModuleDescriptor) == 48, "ModuleDescriptor size");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, moduleTag) == 0, "moduleTag");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, version) == 4, "version");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, hostData) == 8, "hostData");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, object) == 12, "object");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, reserved0) == 16, "reserved0");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, dispatcher) == 20, "dispatcher");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, processEntry) == 24,
                    "processEntry");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, eventEntry) == 28, "eventEntry");
FRAME_STATIC_ASSERT(offsetof(ModuleDescriptor, reserved) == 32, "reserved");

FRAME_STATIC_ASSERT(sizeof(HostEvent) == 20, "HostEvent size");
FRAME_STATIC_ASSERT(offsetof(HostEvent, time) == 0, "HostEvent.time");
FRAME_STATIC_ASSERT(offsetof(HostEvent, type) == 4, "HostEvent.type");
FRAME_STATIC_ASSERT(offsetof(HostEvent, value) == 8, "HostEvent.value");
FRAME_STATIC_ASSERT(offsetof(HostEvent, extra) == 12, "HostEvent.extra");
FRAME_STATIC_ASSERT(offsetof(HostEvent, target) == 16, "HostEvent.target");

FRAME_STATIC_ASSERT(sizeof(PinInfo) == 32, "PinInfo size");
FRAME_STATIC_ASSERT(offsetof(PinInfo, variable) == 0, "PinInfo.variable");
FRAME_STATIC_ASSERT(offsetof(PinInfo, direction) == 4, "PinInfo.direction");
FRAME_STATIC_ASSERT(offsetof(PinInfo, datatype) == 8, "PinInfo.datatype");
FRAME_STATIC_ASSERT(offsetof(PinInfo, name) == 12, "PinInfo.name");
FRAME_STATIC_ASSERT(offsetof(PinInfo, defaultText) == 16,
                    "PinInfo.defaultText");
FRAME_STATIC_ASSERT(offsetof(PinInfo, extraText) == 20, "PinInfo.extraText");
FRAME_STATIC_ASSERT(offsetof(PinInfo, flags) == 24, "PinInfo.flags");
FRAME_STATIC_ASSERT(offsetof(PinInfo, reserved) == 28, "PinInfo+28");
#undef FRAME_STATIC_ASSERT
#endif

#endif /* FRAME_INTERFACE_H */
