// A module's pins as data, for the event-queue edition: one constexpr row
// per pin index, in index order, and the one helper that answers
// getPinProperties from it. (The first edition has its own; the editions
// share no source.)
//
//   constexpr eventframe::PinDescription<MyModule> kPins[] = {
//       {"Pitch", PIN_INPUT, PIN_AUDIO, &MyModule::pitchIn, "5", nullptr, 0},
//       {"MIDI In", PIN_INPUT, PIN_MIDI, nullptr, nullptr, nullptr, 0},
//   };
//   static_assert(eventframe::pinTableIsConsistent(kPins));
//
//   bool MyModule::getPinProperties(int32_t index, PinInfo* info) noexcept {
//     return eventframe::describePin(kPins, *this, index, info);
//   }
//
// What the helper writes: name, direction and datatype always; variable,
// defaultText, extraText and flags only where the row gives them (a member,
// a text, a flag). A field a pin leaves unset keeps what the caller put
// there, which for the frame's own walk at open and for every host that
// zeroes its record (as interface.h asks) reads null or 0. `reserved` is
// never written.
#ifndef EVENTFRAME_PIN_TABLE_H
#define EVENTFRAME_PIN_TABLE_H

#include <cstddef>
#include <cstdint>

#include "eventframe/interface.h"

namespace eventframe {

// The module field that holds a pin's value, as a pointer to member of one
// of the types the datatypes hold, or none (nullptr) for a pin whose value
// the frame keeps (PIN_MIDI, PIN_FORWARDED, or storage the frame
// provides).
template <class Module>
class PinVariable {
 public:
  constexpr PinVariable(std::nullptr_t) noexcept {}      // NOLINT: implicit
  constexpr PinVariable(float* Module::*field) noexcept  // NOLINT: implicit
      : buffer_(field), datatype_(PIN_AUDIO) {}
  constexpr PinVariable(int16_t Module::*field) noexcept  // NOLINT: implicit
      : listValue_(field), datatype_(PIN_ENUM) {}
  constexpr PinVariable(uint8_t Module::*field) noexcept  // NOLINT: implicit
      : flag_(field), datatype_(PIN_BOOL) {}
  constexpr PinVariable(int32_t Module::*field) noexcept  // NOLINT: implicit
      : number_(field), datatype_(PIN_INT) {}

  // The datatype the field's type holds; -1 for none.
  constexpr int32_t datatype() const noexcept { return datatype_; }

  // The field's address in `module`, or null for none.
  void* of(Module& module) const noexcept {
    switch (datatype_) {
      case PIN_AUDIO:
        return &(module.*buffer_);
      case PIN_ENUM:
        return &(module.*listValue_);
      case PIN_BOOL:
        return &(module.*flag_);
      case PIN_INT:
        return &(module.*number_);
      default:
        return nullptr;
    }
  }

 private:
  float* Module::*buffer_ = nullptr;
  int16_t Module::*listValue_ = nullptr;
  uint8_t Module::*flag_ = nullptr;
  int32_t Module::*number_ = nullptr;
  int32_t datatype_ = -1;
};

// One row of a module's pin table.
template <class Module>
struct PinDescription {
  const char* name;
  int32_t direction;  // PIN_INPUT or PIN_OUTPUT
  int32_t datatype;   // PinDatatype
  PinVariable<Module> variable;
  const char* defaultText;  // or null: not written
  const char* extraText;    // or null: not written
  uint32_t flags;           // or 0: not written
};

// Every row names a direction and a name, and a variable whose type is the
// one its datatype holds (or none).
template <class Module, size_t Count>
constexpr bool pinTableIsConsistent(
    const PinDescription<Module> (&table)[Count]) noexcept {
  for (const PinDescription<Module>& row : table) {
    const bool direction =
        row.direction == PIN_INPUT || row.direction == PIN_OUTPUT;
    const int32_t held = row.variable.datatype();
    if (row.name == nullptr || !direction ||
        (held != -1 && held != row.datatype)) {
      return false;
    }
  }
  return true;
}

// getPinProperties from a table: true and `info` filled for each index of
// the table, false for any other index (negative ones too) or a null record,
// which is then left alone.
template <class Module, size_t Count>
bool describePin(const PinDescription<Module> (&table)[Count], Module& module,
                 int32_t index, PinInfo* info) noexcept {
  if (info == nullptr || index < 0 || static_cast<size_t>(index) >= Count) {
    return false;
  }
  const PinDescription<Module>& row = table[index];
  info->direction = row.direction;
  info->datatype = row.datatype;
  info->name = row.name;
  if (void* variable = row.variable.of(module); variable != nullptr) {
    info->variable = variable;
  }
  if (row.defaultText != nullptr) {
    info->defaultText = row.defaultText;
  }
  if (row.extraText != nullptr) {
    info->extraText = row.extraText;
  }
  if (row.flags != 0) {
    info->flags = row.flags;
  }
  return true;
}

}  // namespace eventframe

#endif  // EVENTFRAME_PIN_TABLE_H
