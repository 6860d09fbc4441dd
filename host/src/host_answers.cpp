// The host's answer to every request of a module, for both editions (their
// host opcodes share numbers and meanings), and the recording sink.
#include "instance_state.h"

namespace host {

namespace {

// Entries each list of the instance's own recorder holds from open on
// before it must grow.
constexpr size_t kRecordRoom = 1024;

}  // namespace

void Recorder::status(const StatusReport& report) { status_.push_back(report); }

void Recorder::midi(const MidiReport& report) { midi_.push_back(report); }

void Recorder::forwarded(const ForwardedValue& value) {
  forwarded_.push_back(value);
}

void Recorder::reserve(size_t room) {
  status_.reserve(room);
  midi_.reserve(room);
  forwarded_.reserve(room);
}

void Recorder::clear() {
  status_.clear();
  midi_.clear();
  forwarded_.clear();
}

void Instance::State::reserveRecords() {
  // Room for the records of many blocks, so that answering a request in a
  // process call does not allocate until a caller lets them grow this far.
  if (options.recordRequests) {
    requests.reserve(kRecordRoom);
  }
  recorder.reserve(kRecordRoom);
}

intptr_t Instance::State::answer(int32_t opcode, intptr_t a, intptr_t b,
                                 intptr_t c, intptr_t d) {
  const HostRequest request{opcode, a, b, c, d};
  if (options.recordRequests) {
    requests.push_back(request);
  }
  sink->request(request);
  switch (opcode) {
    case HOST_SET_PIN_STATUS:
      sink->status(StatusReport{static_cast<int32_t>(a),
                                static_cast<int32_t>(b),
                                static_cast<uint32_t>(c)});
      if (a >= 0 && a < static_cast<intptr_t>(outputStatus.size())) {
        outputStatus[static_cast<size_t>(a)] = static_cast<int32_t>(b);
      }
      return 0;
    case HOST_QUERY_PIN:
      // Every pin of the instance counts as wired.
      return options.pinsWired && a >= 0 && a < knownPinCount() ? 1 : 0;
    case HOST_FORWARD_PIN_VALUE:
      sink->forwarded(ForwardedValue{static_cast<int32_t>(a), b});
      return 0;
    case HOST_GET_SAMPLE_CLOCK:
      return static_cast<intptr_t>(nowClock);
    case HOST_SEND_MIDI:
      sink->midi(MidiReport{static_cast<int32_t>(a), static_cast<int32_t>(b),
                            static_cast<uint32_t>(c)});
      return 0;
    case HOST_GET_PIN_BUFFER:
      if (a >= 0 && a < static_cast<intptr_t>(buffers.size())) {
        return reinterpret_cast<intptr_t>(samples(static_cast<int32_t>(a)));
      }
      return 0;
    case HOST_GET_BUFFER_CLOCK:
      return static_cast<intptr_t>(bufferClock);
    case HOST_SLEEP:
      sleeping = true;
      return 0;
    case HOST_MODULE_OPENED:
      // The area at c is the module's; the host keeps nothing of it.
      return 0;
    case HOST_GET_TOTAL_PIN_COUNT:
      return totalPinCountAnswer();
    case HOST_SET_PROCESS_FUNCTION:
      driver->processEntryChanged();
      return 0;
    default:
      return 0;
  }
}

}  // namespace host
