/*
 * The binary interface between a host and a plug-in built on the module
 * frame: host service opcodes, the records exchanged, dispatcher opcodes,
 * event types, pin datatypes and statuses, and the exported entry points.
 *
 * Plain C, so that any host can include it. Every record is zeroed by whoever
 * creates it before it is filled, so padding on 64-bit targets reads 0. On
 * 32-bit targets the layout is fixed to the byte; the offsets and sizes are
 * asserted below each record.
 */
#ifndef FRAME_INTERFACE_H
#define FRAME_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host services ------------------------------------------------------
 * A module calls the host through the HostCallback it received at creation:
 * callback(descriptor address, opcode, a, b, c, d). Requests are made only
 * from inside the host's own calls into the module. d is always 0. */
typedef intptr_t (*HostCallback)(void* descriptor, int32_t opcode, intptr_t a,
                                 intptr_t b, intptr_t c, intptr_t d);

enum HostOpcode {
  HOST_SET_PIN_STATUS = 0,    /* a pin, b status, c clock it takes effect */
  HOST_QUERY_PIN = 1,         /* a pin; nonzero answer means yes */
  HOST_FORWARD_PIN_VALUE = 2, /* a pin, b value (event-queue edition) */
  HOST_GET_SAMPLE_CLOCK = 3,  /* answer: clock of now (span's first sample) */
  HOST_SEND_MIDI = 4,         /* a pin, b packed message, c clock it is due */
  HOST_GET_PIN_BUFFER = 7,    /* a pin; answer: address of its float buffer */
  HOST_GET_BUFFER_CLOCK = 8,  /* a pin; clock minus answer = index of now */
  HOST_SLEEP = 10,            /* the module may stop being processed */
  HOST_MODULE_OPENED = 11,    /* c: a 100-byte area of the module's */
  HOST_GET_TOTAL_PIN_COUNT = 14, /* answer: pins of the instance */
  HOST_SET_PROCESS_FUNCTION = 22 /* the descriptor's process entry changed */
};

/* Size of the area a module hands over with HOST_MODULE_OPENED. */
#define HOST_MODULE_OPENED_AREA_SIZE 100

/* ---- ModuleInfo ---------------------------------------------------------
 * Filled by getModuleProperties into a record of the host's. The texts are
 * static data of the plug-in, valid while it is loaded. */
typedef struct ModuleInfo {
  const char* name;     /* the module's name */
  const char* id;       /* identifier; the same text as name */
  const char* about;    /* about text, lines separated by '\n' */
  uint32_t reserved1;   /* not written */
  uint32_t reserved2;   /* not written */
  int32_t frameVersion; /* FRAME_VERSION, written for every index */
} ModuleInfo;

#define FRAME_VERSION 2120

/* ---- HostEvent ----------------------------------------------------------
 * An event the host hands to the event entry (or, in the event-queue
 * edition, to MOD_QUEUE_EVENT). Read only during the call. */
typedef struct HostEvent {
  uint32_t time;    /* sample clock at which the event takes effect */
  int32_t type;     /* EVENT_PIN_STATUS, EVENT_MIDI or EVENT_CALL */
  int32_t value;    /* pin status: the new status; MIDI: the packed message */
  uint32_t extra;   /* MIDI: low 16 bits passed on to onMidi */
  uintptr_t target; /* pin status: pin index; EVENT_CALL: void (*)(void*) */
} HostEvent;

enum EventType {
  EVENT_PIN_STATUS = 0,
  EVENT_MIDI = 2,
  EVENT_DEFERRED_CALL = 3, /* event-queue edition only, made by the frame */
  EVENT_CALL = 21
};

/* An EVENT_CALL target: a plain function called with the module object. */
typedef void (*EventCallFunction)(void* object);

/* ---- ModuleDescriptor ---------------------------------------------------
 * Embedded in every module object and filled when it is constructed; the
 * host identifies an instance by this record's address. Only processEntry
 * changes afterwards. The record lives until MOD_CLOSE returns. */
struct ModuleDescriptor;

/* Called by the host for every request; answers 0 for unknown opcodes. */
typedef intptr_t (*DispatcherEntry)(struct ModuleDescriptor* descriptor,
                                    int32_t opcode, int32_t index,
                                    intptr_t value, void* ptr, float number);
/* Called by the host once per span: object is the descriptor's object. */
typedef void (*ProcessEntry)(void* object, int32_t start, int32_t count);
/* Called by the host to deliver an event at once (object as above). */
typedef void (*EventEntry)(void* object, HostEvent* event);

typedef struct ModuleDescriptor {
  uint32_t moduleTag;         /* fixed per module kind */
  int32_t version;            /* 1 */
  uintptr_t hostData;         /* makeModule's hostData, never read */
  void* object;               /* the module object */
  uint32_t reserved0;         /* 0 */
  DispatcherEntry dispatcher; /* the dispatcher entry */
  ProcessEntry processEntry;  /* current process function's entry */
  EventEntry eventEntry;      /* the event entry */
  uint32_t reserved[4];       /* 0 */
} ModuleDescriptor;

#define MODULE_DESCRIPTOR_VERSION 1

/* ---- Dispatcher opcodes -------------------------------------------------
 * Requests from the host to a module. The event-queue edition answers the
 * ones marked (queue) as well; the first frame answers 0 for them. */
enum ModuleOpcode {
  MOD_OPEN = 0,
  MOD_CLOSE = 1,              /* answers 1; the descriptor is gone after */
  MOD_SET_SAMPLE_RATE = 2,    /* number: the rate as a float */
  MOD_SET_BLOCK_SIZE = 3,     /* value: samples per block */
  MOD_RESERVED_QUERY_B = 4,   /* (queue) */
  MOD_RESERVED_QUERY_A = 5,   /* (queue) */
  MOD_GET_PIN_PROPERTIES = 6, /* index, ptr: PinInfo; 1 if described */
  MOD_QUEUE_EVENT = 7,        /* (queue) ptr: HostEvent */
  MOD_RESUME = 8,
  MOD_GET_MODULE_INFO = 9,    /* (queue) ptr: ModuleInfo */
  MOD_IS_QUEUE_EMPTY = 10,    /* (queue) */
  MOD_GET_FRAME_VERSION = 11, /* (queue) */
  MOD_CUSTOM = 12             /* value, index, ptr */
};

/* ---- Pins ---------------------------------------------------------------
 * PinInfo is filled by a module for each pin index: for the host through
 * MOD_GET_PIN_PROPERTIES and for the frame at open (zeroed before each
 * request). The frame reads only variable, datatype and flags. */
typedef struct PinInfo {
  void* variable;          /* module field holding the value, or null */
  int32_t direction;       /* PIN_INPUT or PIN_OUTPUT */
  int32_t datatype;        /* PIN_ENUM ... PIN_INT */
  const char* name;        /* the pin's name */
  const char* defaultText; /* default value as text, or null */
  const char*
      extraText;     /* list choices "Label=value,...", 4 numbers, or null */
  uint32_t flags;    /* PIN_FLAG_REPEAT */
  uint32_t reserved; /* neither written nor read */
} PinInfo;

enum PinDatatype {
  PIN_ENUM = 0,  /* int16_t: the chosen list value */
  PIN_MIDI = 2,  /* no value: messages travel as events and sendMidi */
  PIN_BOOL = 4,  /* 8-bit value */
  PIN_AUDIO = 5, /* float*: address of the pin's sample buffer */
  PIN_INT = 6    /* int32_t */
};

enum PinDirection { PIN_INPUT = 0, PIN_OUTPUT = 1 };

enum PinStatus { PIN_STOPPED = 0, PIN_STATIC = 1, PIN_RUNNING = 2 };

/* PinInfo.flags. An enumerator rather than a macro, so that a host may
 * include the event-queue edition's header, which has its own, as well. */
enum PinFlag { PIN_FLAG_REPEAT = 8 };

/* A MIDI message in one word: status byte in bits 0-7, first data byte in
 * bits 8-15, second data byte in bits 16-23, bits 24-31 zero. */
#define MIDI_PACK(status, data1, data2)                                      \
  ((int32_t)(((uint32_t)(status)&0xffu) | (((uint32_t)(data1)&0xffu) << 8) | \
             (((uint32_t)(data2)&0xffu) << 16)))

/* ---- Exported entry points of a ".sem" plug-in --------------------------
 * getModuleProperties: writes FRAME_VERSION into info->frameVersion for any
 *   index; for index 0 fills name, id and about and answers 1, else 0.
 * makeModule: index 0 and kind 1 create an instance and answer the address
 *   of its descriptor; anything else, or a failed allocation, answers null. */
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
