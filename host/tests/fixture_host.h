// Helpers for driving the fixture plug-ins through the host library.
#ifndef HOST_TESTS_FIXTURE_HOST_H
#define HOST_TESTS_FIXTURE_HOST_H

#include <cstring>
#include <string>

#include "fixture_protocol.h"
#include "host/host.h"

namespace host_test {

inline std::string fixturePath(const std::string& file) {
  return std::string(HOST_FIXTURE_DIR) + "/" + file;
}

inline std::string fixtureFile(host::Edition edition) {
  return fixturePath(edition == host::Edition::Module ? "Host Fixture.sem"
                                                      : "Host Fixture.sep");
}

inline const char* editionName(host::Edition edition) {
  return edition == host::Edition::Module ? "Module" : "EventModule";
}

// A fixture command, through MOD_CUSTOM or the event fixture's opcodes.
inline intptr_t fixtureCommand(host::Instance& instance, int32_t command,
                               int32_t index, void* ptr) {
  if (instance.edition() == host::Edition::Module) {
    return instance.dispatch(MOD_CUSTOM, index, command, ptr);
  }
  return instance.dispatch(FIXTURE_OPCODE_BASE + command, index, 0, ptr);
}

inline FixtureState readState(host::Instance& instance) {
  FixtureState state;
  std::memset(&state, 0, sizeof state);
  fixtureCommand(instance, FIXTURE_READ_STATE, 0, &state);
  return state;
}

// Has the fixture make one host request now; the host's answer.
inline intptr_t askHost(host::Instance& instance, int32_t opcode,
                        intptr_t a = 0, intptr_t b = 0, intptr_t c = 0,
                        intptr_t d = 0) {
  FixtureHostCall call{opcode, a, b, c, d, 0, nullptr};
  fixtureCommand(instance, FIXTURE_CALL_HOST, 0, &call);
  return call.answer;
}

// As askHost, with another descriptor address than the fixture's own.
inline intptr_t askHostAs(host::Instance& instance, void* caller,
                          int32_t opcode) {
  FixtureHostCall call{opcode, 0, 0, 0, 0, 0, caller};
  fixtureCommand(instance, FIXTURE_CALL_HOST, 0, &call);
  return call.answer;
}

// Has the fixture make this request at the end of every process call.
inline void askHostOnProcess(host::Instance& instance, int32_t opcode,
                             intptr_t a = 0) {
  FixtureHostCall call{opcode, a, 0, 0, 0, 0, nullptr};
  fixtureCommand(instance, FIXTURE_ON_PROCESS, 0, &call);
}

// A fixture instance of either edition with its file, opened on request.
struct FixtureInstance {
  explicit FixtureInstance(host::Edition edition,
                           host::InstanceOptions options = {})
      : file(fixtureFile(edition)), instance(file, options) {}
  host::PluginFile file;
  host::Instance instance;
};

}  // namespace host_test

#endif  // HOST_TESTS_FIXTURE_HOST_H
