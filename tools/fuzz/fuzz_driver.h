// Drives one instance of a plug-in of either edition from a fuzzer's byte
// string: process calls of any length at any offset, status events on any
// pin (existing or not), list values of any 16-bit value, MIDI words,
// events of any type, dispatcher requests and clock jumps. The instance is
// the one the validator drives, through the same raw host.
#ifndef FUZZ_FUZZ_DRIVER_H
#define FUZZ_FUZZ_DRIVER_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "harness.h"

namespace fuzz {

// How the samples of one audio input are made for a block.
using SampleSource = std::function<float(const PinInfo&, FuzzInput&)>;

// Signals in [-1, 1], controls around their range; both now and then one
// of the values that break arithmetic.
inline float defaultSample(const PinInfo& info, FuzzInput& input) {
  const bool signal = info.defaultText == nullptr ||
                      std::strtof(info.defaultText, nullptr) == 0.0f;
  return signal ? input.control(-1.0f, 1.0f) : input.control(-0.5f, 2.0f);
}

struct DriveOptions {
  SampleSource sample = defaultSample;
  // First edition only: EVENT_CALL carries a function address from the
  // host, so random ones are not sent.
  bool randomHostCount = false;  // let the input choose the host pin count
};

inline void drive(const validator::PluginEntries& entries, const uint8_t* data,
                  size_t size, const DriveOptions& options = {}) {
  FuzzInput input(data, size);
  constexpr int32_t kLength = 2048;
  validator::Harness harness(entries, kLength);
  if (!harness.created()) {
    return;
  }
  const auto pins = harness.pins();
  const auto pinCount = static_cast<int32_t>(pins.size());
  std::vector<int32_t> audioIn, listIn, midiIn;
  for (int32_t pin = 0; pin < pinCount; ++pin) {
    const PinInfo& info = pins[static_cast<size_t>(pin)];
    if (info.direction != PIN_INPUT) continue;
    if (info.datatype == PIN_AUDIO) audioIn.push_back(pin);
    if (info.datatype == PIN_ENUM) listIn.push_back(pin);
    if (info.datatype == PIN_MIDI) midiIn.push_back(pin);
  }
  auto pick = [&](const std::vector<int32_t>& from) {
    return from[static_cast<size_t>(
        input.between(0, static_cast<int32_t>(from.size()) - 1))];
  };
  std::srand(input.word());
  if (input.byte() & 1) {
    harness.setSampleRate(input.control(8000.0f, 192000.0f));
  }
  if (input.byte() & 1) {
    harness.setBlockSize(input.between(-4, 8192));
  }
  if (options.randomHostCount) {
    harness.setTotalPinCount(input.between(0, pinCount + 4));
  }
  harness.open();
  const bool eventEdition = entries.edition == validator::Edition::EventModule;
  int operations = 0;
  while (!input.empty() && operations++ < 2000) {
    switch (input.byte() % 9) {
      case 0:
      case 1: {  // a process call
        const int32_t count = (input.byte() & 3) == 0
                                  ? input.between(0, kLength)
                                  : input.between(0, 96);
        const int32_t start = input.between(0, kLength - count);
        const bool steady = input.byte() & 1;
        for (int32_t pin : audioIn) {
          float* samples = harness.buffer(pin);
          const PinInfo& info = pins[static_cast<size_t>(pin)];
          const float held = options.sample(info, input);
          for (int32_t i = start; i < start + count; ++i) {
            samples[i] =
                steady || input.empty() ? held : options.sample(info, input);
          }
        }
        harness.process(start, count);
        harness.record().midi.clear();
        break;
      }
      case 2:  // a status on any pin, existing or not
        harness.sendStatus(input.between(-2, pinCount + 2),
                           input.between(-1, 3));
        break;
      case 3:  // a list value: a choice or any 16-bit value
        if (!listIn.empty()) {
          const int32_t pin = pick(listIn);
          harness.setControl(pin, (input.byte() & 1)
                                      ? input.between(-1, 5)
                                      : static_cast<int16_t>(input.half()));
          harness.sendStatus(pin, input.between(0, 2));
        }
        break;
      case 4:  // MIDI: any word, or a channel message
        if (!midiIn.empty()) {
          const int32_t pin = pick(midiIn);
          const uint32_t word = input.word();
          harness.sendMidi(
              pin, static_cast<int32_t>(
                       (input.byte() & 1) ? word : (word & 0x7f7f0fu) | 0x90u));
        }
        break;
      case 5: {  // any event record, early, due or late
        HostEvent event{};
        event.time =
            harness.clock() + static_cast<uint32_t>(input.between(-64, 4096));
        event.type = static_cast<int32_t>(input.word());
        if ((input.byte() & 1) != 0) {
          event.type = input.between(0, 4);
        }
        if (!eventEdition && event.type == EVENT_CALL) {
          event.type = EVENT_MIDI;
        }
        event.value = static_cast<int32_t>(input.word());
        event.extra = input.word();
        event.target = static_cast<uintptr_t>(
            static_cast<intptr_t>(input.between(-2, pinCount + 2)));
        harness.deliver(event);
        break;
      }
      case 6: {  // dispatcher requests
        PinInfo scratch{};
        switch (input.byte() % 7) {
          case 0:
            harness.setSampleRate(input.control(1.0f, 400000.0f));
            break;
          case 1:
            harness.setBlockSize(static_cast<int32_t>(input.word()));
            break;
          case 2:
            harness.dispatch(MOD_RESUME);
            break;
          case 3:
            harness.dispatch(MOD_GET_PIN_PROPERTIES,
                             static_cast<int32_t>(input.word()), 0, &scratch);
            break;
          case 4:
            harness.dispatch(eventEdition ? MOD_IS_QUEUE_EMPTY : MOD_CUSTOM,
                             input.between(-2, 8),
                             static_cast<intptr_t>(input.word()), nullptr);
            break;
          case 5:
            harness.dispatch(input.between(13, 1000), input.between(-2, 8),
                             static_cast<intptr_t>(input.word()), nullptr,
                             input.anyFloat());
            break;
          default:
            harness.dispatch(MOD_GET_FRAME_VERSION);
            break;
        }
        break;
      }
      case 7:  // the host's clock jumps, and it says so
        harness.setClock(harness.clock() + input.word());
        harness.dispatch(MOD_RESUME);
        break;
      default:  // an empty span
        harness.process(input.between(0, kLength), 0);
        break;
    }
  }
  harness.close();
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_DRIVER_H
