// The host library: loads plug-in files of either edition, creates and drives
// instances, owns their sample buffers and clocks, answers every host
// service, delivers events the way each edition expects them, and records
// what a plug-in asked of the host.
//
// Typical use:
//   host::PluginFile file("build/default/plugins/Ketra Rennet.sem");
//   host::Instance filter(file);
//   filter.setSampleRate(48000.0f);
//   filter.setBlockSize(64);
//   filter.open();                       // buffers allocated, MOD_OPEN sent
//   filter.buffer(0)[i] = ...;           // fill input buffers
//   filter.sendStatus(0, PIN_RUNNING);   // tell the module its input runs
//   filter.process(0, 64);               // one span
//   filter.advance(64);                  // the next block begins
//   filter.close();
//
// A host that runs whole blocks hands each block's input events to run()
// and takes what the module reports through a ReportSink of its own:
//   host::PinEvent due[] = {{time, 3, host::EventKind::Status, PIN_STATIC}};
//   filter.run(64, due, 1, mySink);      // split, queued, processed, advanced
#ifndef HOST_HOST_H
#define HOST_HOST_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eventframe/interface.h"
#include "frame/interface.h"
#include "host/pin_text.h"

namespace host {

// The two editions of the plug-in format.
enum class Edition {
  Module,       // ".sem": getModuleProperties and makeModule
  EventModule,  // ".sep": main; events queued by time
};

// Something about a plug-in file or an instance is wrong; the message names
// the file and what is missing or refused.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Misuse of an instance by the caller (process before open, anything after
// close, a pin index the instance does not have ...).
class UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A loaded plug-in file. The file stays loaded while the object or any
// Instance made from it is alive, so the two may go in either order.
class PluginFile {
 public:
  // Loads the file and resolves its edition's entry points; throws LoadError
  // naming the file and the missing export. The edition is told by the
  // exports; a file named ".sem" or ".sep" must export that edition's
  // entries.
  explicit PluginFile(const std::string& path);
  // As above, and throws LoadError unless the file is of that edition.
  PluginFile(const std::string& path, Edition expected);

  // Loads the file in a child process first (POSIX; elsewhere it does
  // nothing), so that a file that crashes or hangs the system's loader ends
  // the child and not the caller. Returns when the child loaded it; throws
  // LoadError naming the file and what went wrong: the load error, "the
  // plug-in crashed while loading (SIGSEGV)", or a load that did not finish
  // within `seconds`. One fork per call: tools call it once per file before
  // they load the file in-process.
  static void probe(const std::string& path, double seconds = kProbeSeconds);
  static constexpr double kProbeSeconds = 10.0;

  // Why the file cannot be handed to the system's loader, told from the
  // file alone, or an empty text (POSIX; empty elsewhere): not a regular
  // file, an ELF file of another machine, word size, byte order or type,
  // or one whose segments reach past its end. A missing file or one that
  // is no ELF file at all is left to the loader, whose words say it best.
  static std::string refusal(const std::string& path);
  // What a file that is not a regular file is, told by its st_mode, for
  // messages: "a folder", "a FIFO", "a device", "a socket" or "a special
  // file" (POSIX; "a special file" elsewhere).
  static const char* fileKind(unsigned mode);
  ~PluginFile();
  PluginFile(const PluginFile&) = delete;
  PluginFile& operator=(const PluginFile&) = delete;

  const std::string& path() const { return path_; }
  Edition edition() const { return edition_; }

  // The raw entry points; null where the edition has none.
  GetModulePropertiesFunction getModuleProperties() const;
  MakeModuleFunction makeModule() const;
  eventframe::MainFunction eventMain() const;

  // Any exported symbol by name, or null.
  void* symbol(const char* name) const;

  // Instances made from this file that are still alive.
  int liveInstances() const;

  // A module linked into the program itself (fuzzers, tests) in place of a
  // file: its entry points, under a name for messages.
  static std::shared_ptr<PluginFile> linkedIn(
      const std::string& name, GetModulePropertiesFunction getModuleProperties,
      MakeModuleFunction makeModule);
  static std::shared_ptr<PluginFile> linkedIn(const std::string& name,
                                              eventframe::MainFunction main);

 private:
  friend class Instance;
  PluginFile() = default;
  std::string path_;
  Edition edition_ = Edition::Module;
  std::shared_ptr<void> library_;  // the loaded file; unloaded by the last
  GetModulePropertiesFunction getModuleProperties_ = nullptr;
  MakeModuleFunction makeModule_ = nullptr;
  eventframe::MainFunction eventMain_ = nullptr;
};

// The module information of a plug-in, as texts.
struct ModuleText {
  std::string name;
  std::string id;
  std::string about;
  int32_t frameVersion = 0;  // 2120 or 1001
};

// Module information without creating an instance where the edition allows:
// getModuleProperties(0) for ".sem"; for ".sep" a temporary instance is made
// and asked MOD_GET_MODULE_INFO and MOD_GET_FRAME_VERSION.
ModuleText describeModule(PluginFile& file);

// One pin as the module describes it, texts copied.
struct PinDescription {
  int32_t index = 0;
  PinInfo info{};  // the raw record (texts point into the plug-in)
  std::string name;
  std::optional<std::string> defaultText;
  std::optional<std::string> extraText;
  bool isInput() const { return info.direction == PIN_INPUT; }
};

// One request a plug-in made through the host callback, in order.
struct HostRequest {
  int32_t opcode;
  intptr_t a, b, c, d;
  bool operator==(const HostRequest& other) const {
    return opcode == other.opcode && a == other.a && b == other.b &&
           c == other.c && d == other.d;
  }
};

// A status that the module reported for one of its outputs.
struct StatusReport {
  int32_t pin;
  int32_t status;
  uint32_t time;
};

// A MIDI message that the module sent.
struct MidiReport {
  int32_t pin;
  int32_t message;
  uint32_t time;
};

// A value the module forwarded for one of its pins (HOST_FORWARD_PIN_VALUE,
// event-queue edition).
struct ForwardedValue {
  int32_t pin;
  intptr_t value;
};

// Where what a module reports goes. The caller owns the sink; the host
// calls it from inside the module's calls (process, events, dispatch), so
// an implementation used in a real-time block must not allocate or block.
class ReportSink {
 public:
  virtual void status(const StatusReport& report) = 0;
  virtual void midi(const MidiReport& report) = 0;
  virtual void forwarded(const ForwardedValue&) {}
  // Every request the module makes, before the host answers it.
  virtual void request(const HostRequest&) {}

 protected:
  ~ReportSink() = default;
};

// The sink that keeps everything in lists, for tests and tools that read
// the reports afterwards. Each list keeps room for `room` entries before it
// grows (reserve()), so that recording inside a block does not allocate
// until that many have come.
class Recorder : public ReportSink {
 public:
  void status(const StatusReport& report) override;
  void midi(const MidiReport& report) override;
  void forwarded(const ForwardedValue& value) override;
  void reserve(size_t room);
  void clear();

  const std::vector<StatusReport>& statusReports() const { return status_; }
  const std::vector<MidiReport>& midiReports() const { return midi_; }
  const std::vector<ForwardedValue>& forwardedValues() const {
    return forwarded_;
  }

 private:
  std::vector<StatusReport> status_;
  std::vector<MidiReport> midi_;
  std::vector<ForwardedValue> forwarded_;
};

// What travels to a module's input besides samples: a status change or a
// packed MIDI message, at a sample clock.
enum class EventKind : int32_t { Status, Midi };

struct PinEvent {
  uint32_t time = 0;  // sample clock at which it takes effect
  int32_t pin = 0;
  EventKind kind = EventKind::Status;
  int32_t value = 0;  // the status, or the packed MIDI message
};

// Options fixed when the instance is created.
struct InstanceOptions {
  // Length of every pin buffer in samples; process spans must lie inside.
  // 0 takes the block size at open.
  int32_t bufferLength = 0;
  // The answer to HOST_GET_TOTAL_PIN_COUNT; unset answers the number of
  // pins the module describes.
  std::optional<int32_t> totalPinCount;
  // Keep every request in requests(). A host that drives many blocks and
  // never looks at them may switch this off; status reports, MIDI and
  // forwarded values go to the sink in effect either way.
  bool recordRequests = true;
  // Call the process entry in run() and process() while the module sleeps
  // too, as processAlways() does: for tools that look at what the module
  // itself renders then (the validator, the cross-target renderer).
  bool processWhileSleeping = false;
  // Samples kept before and after every pin buffer, outside the span a
  // module may touch, for tools that watch for writes out of bounds.
  int32_t guardSamples = 0;
  // The answer to HOST_QUERY_PIN for a pin the instance has: 1 (wired), or
  // 0 for a host that has nothing wired.
  bool pinsWired = true;
  // At most this many pins are asked for (MOD_GET_PIN_PROPERTIES), 1 to
  // 4096.
  int32_t pinLimit = 4096;
};

// One instance of a plug-in, driven as a host drives it. Not copyable; the
// destructor closes the instance if it is still alive.
//
// Clocks: the host keeps a buffer clock, the sample clock of index 0 of
// every pin buffer (0 until moved), and the clock of now. During
// process(start, count) now is bufferClock + start, afterwards
// bufferClock + start + count. advance(n) moves the buffer clock by n when
// the caller begins a new block in the same buffers; now never lies before
// it. HOST_GET_SAMPLE_CLOCK answers now, for both editions.
//
// Pins are described (MOD_GET_PIN_PROPERTIES) once, when the instance is
// made. Requests of the module are answered through one host callback for
// every instance; HOST_QUERY_PIN answers 1 for every pin index the instance
// has (all count as wired), 0 for any other.
class Instance {
 public:
  explicit Instance(PluginFile& file, InstanceOptions options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Moving hands the live instance over; the moved-from object may only be
  // destroyed or assigned to.
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;

  Edition edition() const;
  // The descriptor address of the instance.
  void* descriptor() const;
  // The word handed to makeModule (first edition), by which the host finds
  // the instance when the module calls it; 0 for the event-queue edition.
  uintptr_t hostData() const;

  ModuleText info();

  // Raw dispatcher access (for conformance checks). The host keeps in step
  // with what it sends: MOD_OPEN on a new instance opens it as open() does,
  // MOD_CLOSE closes it, the sample rate and block size are remembered, and
  // MOD_QUEUE_EVENT wakes an event-queue instance.
  intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                    void* ptr = nullptr, float number = 0.0f);

  void setSampleRate(float rate);
  void setBlockSize(int32_t size);
  float sampleRate() const;
  int32_t blockSize() const;

  // The pins as the module described them when the instance was made:
  // MOD_GET_PIN_PROPERTIES from 0 until the module answers 0 (at most 4096).
  const std::vector<PinDescription>& pins();
  // Index of the pin with this name, or -1.
  int32_t pinIndex(const std::string& name);

  // Allocates one zeroed buffer per pin index (pinBufferCount() buffers of
  // options.bufferLength samples, or of the block size), writes each audio
  // pin's buffer address into its variable, takes each enum, int and bool
  // pin's default (its defaultText as a number, or as the label of a list
  // choice) unless the caller set a value before, and sends MOD_OPEN. The
  // first edition gets the defaults written into the pin variables, the
  // event-queue edition later in extra. A second open() is refused;
  // dispatch(MOD_OPEN) sends a second MOD_OPEN.
  void open();
  bool isOpen() const;
  // MOD_CLOSE; the instance is gone afterwards. Allowed before open. Every
  // later call that reaches the module or its buffers throws UsageError;
  // the records stay readable.
  void close();
  bool isClosed() const;

  // Host-owned buffer of a pin: bufferLength() floats, from open on.
  float* buffer(int32_t pin);
  int32_t bufferLength() const;

  // Writes a control value into the pin's variable, as the host does before
  // announcing it (first edition). For the event-queue edition the value is
  // carried in the status event's extra instead; these then only remember
  // it for the next sendStatus. A pin of another datatype, or one the
  // instance does not have, is refused with UsageError.
  void setEnum(int32_t pin, int16_t value);
  void setInt(int32_t pin, int32_t value);
  void setBool(int32_t pin, bool value);
  // One of the three by the datatype of the pin that governs `pin`: a list
  // pin takes the value as int16_t, a switch non-zero as on, a whole number
  // as it is; a pin of any other datatype, or an unbound one, is left as it
  // is. A pin the instance does not have is refused with UsageError.
  void setControl(int32_t pin, int32_t value);

  // Announces a pin status change at sample clock `time` (default: now).
  // First edition: the event entry is called at once (the caller splits
  // blocks at event times). Event-queue edition: MOD_QUEUE_EVENT with the
  // time, and the pin's control value in extra. Wakes a sleeping instance.
  void sendStatus(int32_t pin, int32_t status,
                  std::optional<uint32_t> time = std::nullopt);
  // Delivers a packed MIDI message for a MIDI input at `time`, as above.
  void sendMidi(int32_t pin, int32_t message,
                std::optional<uint32_t> time = std::nullopt,
                uint16_t extra = 0);
  // Delivers any event record as it is (first edition: event entry;
  // event-queue edition: MOD_QUEUE_EVENT), before open too and whatever its
  // target, for checking how a module takes such events. Wakes a sleeping
  // instance.
  void deliver(const HostEvent& event);

  // Calls the process entry for a span of the current buffers, unless the
  // instance sleeps; a sleeping instance's outputs keep their last sample
  // over the span. An event-queue instance's own clock stands still while
  // it is not called: send resume() when it wakes, so that it takes the
  // host's clock again.
  void process(int32_t start, int32_t count);
  // Both: start and start + count must lie within bufferLength(); a count
  // of 0 is legal.
  // Calls the process entry whether or not the instance sleeps.
  void processAlways(int32_t start, int32_t count);

  // Runs one block of `count` samples from index 0 of the buffers, whose
  // first sample has the buffer clock, and then advances by `count`.
  // `events` are the block's events for the instance's inputs, in time
  // order (a time before the block counts as its first sample, one after
  // it as its end). The first edition is processed up to each event's
  // sample, given the event there, and processed on; the event-queue
  // edition is resumed when it sleeps and events come, gets them all
  // queued with their times and renders the block in one call. What the
  // module reports meanwhile goes to `sink`. Every event's pin is checked
  // before the block begins (UsageError).
  void run(int32_t count, const PinEvent* events, size_t eventCount,
           ReportSink& sink);
  void run(int32_t count, const std::vector<PinEvent>& events,
           ReportSink& sink) {
    run(count, events.data(), events.size(), sink);
  }
  // Where reports go outside run(): `sink`, or the instance's own recorder
  // (the lists below) when null, as it is from creation on.
  void reportTo(ReportSink* sink);
  // The next block begins: the buffer clock moves by `samples`.
  void advance(int32_t samples);
  // MOD_RESUME.
  void resume();

  uint32_t bufferClock() const;
  uint32_t sampleClock() const;  // clock of now
  // Sets the buffer clock (tests of clock arithmetic, wrap-around).
  void setBufferClock(uint32_t clock);

  bool sleeping() const;

  // What the plug-in asked of the host, in order, since creation or the
  // last clearRecord(); the reports are those that went to the instance's
  // own recorder.
  const std::vector<HostRequest>& requests() const;
  const std::vector<StatusReport>& statusReports() const;
  const std::vector<MidiReport>& midiReports() const;
  const std::vector<ForwardedValue>& forwardedValues() const;
  void clearRecord();

  // Status last reported for an output pin (PIN_STOPPED before any).
  int32_t outputStatus(int32_t pin) const;

  // The process entry currently in the descriptor (first edition), for
  // checking HOST_SET_PROCESS_FUNCTION.
  ProcessEntry processEntry() const;
  // The process entry the host calls (first edition): the one in the
  // descriptor when the instance was made, or when the module last made
  // HOST_SET_PROCESS_FUNCTION.
  ProcessEntry announcedProcessEntry() const;

  // The host's total pin count, as HOST_GET_TOTAL_PIN_COUNT answers it (a
  // negative count given in the options is answered as it is), and the
  // number of pin buffers made at open: the larger of that count (0 when
  // negative, at most 4096) and the number of pins the module describes.
  // Pins above the described ones take the last described pin's datatype
  // when it carries PIN_FLAG_REPEAT.
  int32_t totalPinCount();
  int32_t pinBufferCount() const;
  // Changes the answer to HOST_GET_TOTAL_PIN_COUNT before open (as
  // InstanceOptions::totalPinCount); a negative count is answered as it is.
  void setTotalPinCount(int32_t count);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host

#endif  // HOST_HOST_H
