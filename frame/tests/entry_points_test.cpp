// The two exported entry points and the descriptor they hand out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit_plugin_hooks.h"

namespace frame_test {
namespace {

// Tests compare text fields with this pointer by address, so a field counts as untouched only if
// nothing was stored in it, not even an equal string.
const char* const kUntouched = "untouched";

// Gives the fields distinct marks before a call, so a write to the wrong field shows. The version
// starts at -7 because a zero or a real version could hide a missing write.
ModuleInfo untouchedInfo() {
  ModuleInfo info;
  std::memset(&info, 0, sizeof info);
  info.name = kUntouched;
  info.id = kUntouched;
  info.about = kUntouched;
  info.reserved1 = 0xa1a1a1a1u;
  info.reserved2 = 0xb2b2b2b2u;
  info.frameVersion = -7;
  return info;
}

TEST(GetModuleProperties, IndexZeroFillsTheTextsAndTheFrameVersion) {
  ModuleInfo info = untouchedInfo();
  EXPECT_EQ(getModuleProperties(0, &info), 1);
  EXPECT_STREQ(info.name, kUnitModuleName);
  EXPECT_STREQ(info.id, kUnitModuleName);
  EXPECT_STREQ(info.about, kUnitModuleAbout);
  EXPECT_EQ(info.frameVersion, 2120);
  EXPECT_EQ(info.reserved1, 0xa1a1a1a1u);
  EXPECT_EQ(info.reserved2, 0xb2b2b2b2u);
}

// The frame version is written even when the index is refused, so the answer 0 does not mean the
// record was left alone.
TEST(GetModuleProperties, OtherIndicesWriteOnlyTheFrameVersion) {
  for (int32_t index : {1, 2, -1, 0x7fffffff}) {
    SCOPED_TRACE(index);
    ModuleInfo info = untouchedInfo();
    EXPECT_EQ(getModuleProperties(index, &info), 0);
    EXPECT_EQ(info.name, kUntouched);
    EXPECT_EQ(info.id, kUntouched);
    EXPECT_EQ(info.about, kUntouched);
    EXPECT_EQ(info.reserved1, 0xa1a1a1a1u);
    EXPECT_EQ(info.frameVersion, 2120);
  }
}

TEST(GetModuleProperties, NullRecordAnswersZero) {
  EXPECT_EQ(getModuleProperties(0, nullptr), 0);
}

TEST(MakeModule, WrongIndexOrKindAnswersNullWithoutCreating) {
  struct Case {
    int32_t index, kind;
  };
  // Only index 0 with kind 1 creates a module. {0, 2} has just the kind wrong and {1, 1} just the
  // index, so each check is tried by itself.
  for (Case c : {Case{0, 2}, Case{1, 1}, Case{0, 0}, Case{-1, 1}, Case{0, -1},
                 Case{1, 2}}) {
    SCOPED_TRACE(testing::Message()
                 << "index " << c.index << " kind " << c.kind);
    FakeHost host;
    // The counter is shared by the whole program and must be reset for each case.
    createCalls = 0;
    EXPECT_EQ(makeModule(c.index, c.kind, &FakeHost::callback, host.hostData()),
              nullptr);
    EXPECT_EQ(createCalls, 0);
    EXPECT_TRUE(host.requests.empty());
  }
}

TEST(MakeModule, FilledDescriptorAndNoRequest) {
  FakeHost host;
  ModuleDescriptor* descriptor =
      makeModule(0, 1, &FakeHost::callback, host.hostData());
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->moduleTag, kUnitModuleTag);
  EXPECT_EQ(descriptor->version, 1);
  EXPECT_EQ(descriptor->hostData, host.hostData());
  // The void pointer holds a ModuleBase address, so it is cast back to exactly that type first.
  // The dynamic_cast below then finds the derived class.
  auto* module = static_cast<frame::ModuleBase*>(descriptor->object);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(&module->descriptor, descriptor);
  EXPECT_NE(dynamic_cast<UnitModule*>(module), nullptr);
  EXPECT_EQ(descriptor->reserved0, 0u);
  for (uint32_t word : descriptor->reserved) EXPECT_EQ(word, 0u);
  EXPECT_NE(descriptor->dispatcher, nullptr);
  EXPECT_NE(descriptor->eventEntry, nullptr);
  EXPECT_NE(descriptor->processEntry, nullptr);
  EXPECT_EQ(descriptor->processEntry, module->currentProcess);
  EXPECT_TRUE(host.requests.empty()) << "construction tells the host nothing";

  // Closing through the dispatcher frees the instance and the descriptor inside it, so neither may
  // be used after this call.
  EXPECT_EQ(descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f),
            1);
}

TEST(MakeModule, HostDataIsStoredUnchanged) {
  for (uintptr_t hostData :
       {uintptr_t{0}, uintptr_t{0xdeadbeefu}, ~uintptr_t{0}}) {
    ModuleDescriptor* descriptor = makeModule(0, 1, nullptr, hostData);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->hostData, hostData);
    descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  }
}

TEST(MakeModule, EachCallMakesANewInstance) {
  // Both instances are alive at once. Had the first been closed before the second was made, the
  // allocator could reuse its address and the comparison would prove nothing.
  ModuleDescriptor* first = makeModule(0, 1, nullptr, 1);
  ModuleDescriptor* second = makeModule(0, 1, nullptr, 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first->object, second->object);
  first->dispatcher(first, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  second->dispatcher(second, MOD_CLOSE, 0, 0, nullptr, 0.0f);
}

TEST(MakeModule, FailedCreationAnswersNull) {
  // A creation that throws must look to the host like one that fails: a null descriptor, with no
  // exception leaving the entry point.
  for (CreateBehaviour behaviour :
       {CreateBehaviour::kFail, CreateBehaviour::kThrow}) {
    createBehaviour = behaviour;
    EXPECT_EQ(makeModule(0, 1, nullptr, 0), nullptr);
  }
  // The behaviour is a global, so it is put back for the tests that run afterwards.
  createBehaviour = CreateBehaviour::kConstruct;
}

}  // namespace
}  // namespace frame_test
