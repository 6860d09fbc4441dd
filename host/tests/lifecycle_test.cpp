// Misuse of an instance is refused with a clear message, and an instance
// that goes while alive is closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fixture_host.h"
#include "host/host.h"

namespace {

using host::Edition;
using host::Instance;
using host::UsageError;
using host_test::FixtureInstance;
using host_test::readState;
using testing::HasSubstr;

// The label goes into failure messages, because a std::function cannot say which call it holds.
struct Misuse {
  const char* label;
  std::function<void(Instance&)> call;
};

// Calls that are refused until the instance is open. dispatch, setBlockSize and close are not
// listed, because other tests here make them on an unopened instance and expect them to work.
const Misuse kNeedsOpen[] = {
    {"process", [](Instance& i) { i.process(0, 1); }},
    {"processAlways", [](Instance& i) { i.processAlways(0, 1); }},
    {"buffer", [](Instance& i) { i.buffer(0); }},
    {"sendStatus", [](Instance& i) { i.sendStatus(0, PIN_RUNNING); }},
    {"sendMidi", [](Instance& i) { i.sendMidi(FIXTURE_MIDI_IN, 0x90); }},
    {"resume", [](Instance& i) { i.resume(); }},
};

// open and close are in this table too, so a close is final: the instance can be neither reopened
// nor closed twice. The queries isClosed, descriptor and requests are left out, since tests here
// still use them on a closed instance.
const Misuse kAfterClose[] = {
    {"open", [](Instance& i) { i.open(); }},
    {"close", [](Instance& i) { i.close(); }},
    {"process", [](Instance& i) { i.process(0, 1); }},
    {"buffer", [](Instance& i) { i.buffer(0); }},
    {"dispatch", [](Instance& i) { i.dispatch(MOD_RESUME); }},
    {"setSampleRate", [](Instance& i) { i.setSampleRate(48000.0f); }},
    {"setBlockSize", [](Instance& i) { i.setBlockSize(64); }},
    {"pins", [](Instance& i) { i.pins(); }},
    {"setInt", [](Instance& i) { i.setInt(FIXTURE_STEPS, 1); }},
    {"sendStatus", [](Instance& i) { i.sendStatus(0, PIN_RUNNING); }},
    {"deliver", [](Instance& i) { i.deliver(HostEvent{}); }},
    {"info", [](Instance& i) { i.info(); }},
    {"advance", [](Instance& i) { i.advance(1); }},
};

// The parameter is the edition, so each test body below has to hold for both kinds of module.
class LifecycleTest : public testing::TestWithParam<Edition> {};

TEST_P(LifecycleTest, CallsThatNeedAnOpenInstanceAreRefusedBeforeOpen) {
  // One instance serves the whole table. That works only while a refused call leaves it unopened:
  // if one entry opened it, the entries after it would no longer get the "before open()" message.
  FixtureInstance fixture(GetParam());
  for (const Misuse& misuse : kNeedsOpen) {
    try {
      misuse.call(fixture.instance);
      // ADD_FAILURE lets the loop go on to the remaining entries, where FAIL would return from the
      // test at the first one.
      ADD_FAILURE() << misuse.label << " was accepted before open";
    } catch (const UsageError& error) {
      EXPECT_THAT(error.what(), HasSubstr("before open()")) << misuse.label;
      EXPECT_THAT(error.what(), HasSubstr(fixture.file.path()));
    }
  }
  // A thrown error alone does not show where the call stopped. The fixture's own counters must
  // still be 0, so no refused process call or event got as far as the module.
  EXPECT_EQ(readState(fixture.instance).processCalls, 0);
  EXPECT_EQ(readState(fixture.instance).eventCount, 0);
}

TEST_P(LifecycleTest, EverythingIsRefusedAfterClose) {
  for (const Misuse& misuse : kAfterClose) {
    // Each entry needs a new instance, since a closed one cannot be brought back for the next
    // round.
    FixtureInstance fixture(GetParam());
    fixture.instance.open();
    fixture.instance.close();
    EXPECT_TRUE(fixture.instance.isClosed());
    // The descriptor is gone after close, so code that still needs its address has to take it
    // beforehand, as RequestIsAnsweredForTheDescriptorItNames does.
    EXPECT_EQ(fixture.instance.descriptor(), nullptr);
    try {
      misuse.call(fixture.instance);
      ADD_FAILURE() << misuse.label << " was accepted after close";
    } catch (const UsageError& error) {
      EXPECT_THAT(error.what(), HasSubstr("after close()")) << misuse.label;
    }
  }
}

TEST_P(LifecycleTest, SecondOpenIsRefusedButCanBeSentRaw) {
  FixtureInstance fixture(GetParam());
  fixture.instance.open();
  // The refusal happens in the host: the module's count of opens stays at 1.
  EXPECT_THROW(fixture.instance.open(), UsageError);
  EXPECT_EQ(readState(fixture.instance).opened, 1);
  // dispatch skips the check that open() makes, so the module really sees a second MOD_OPEN and
  // counts 2. The instance stays open through it.
  fixture.instance.dispatch(MOD_OPEN);
  EXPECT_EQ(readState(fixture.instance).opened, 2);
  EXPECT_TRUE(fixture.instance.isOpen());
}

// The host's open and closed state follows the opcodes that pass through dispatch, not just open()
// and close(). Without that, buffer(0) would be refused after a raw MOD_OPEN, and process would
// still reach a module that had been sent MOD_CLOSE.
TEST_P(LifecycleTest, RawOpenAndCloseKeepTheInstanceInStep) {
  FixtureInstance fixture(GetParam());
  fixture.instance.dispatch(MOD_OPEN);
  EXPECT_TRUE(fixture.instance.isOpen());
  EXPECT_NO_THROW(fixture.instance.buffer(0));
  EXPECT_EQ(fixture.instance.dispatch(MOD_CLOSE), 1);
  EXPECT_TRUE(fixture.instance.isClosed());
  EXPECT_THROW(fixture.instance.process(0, 1), UsageError);
}

TEST_P(LifecycleTest, SpansOutsideTheBuffersAreRefused) {
  host::InstanceOptions options;
  // With 16 samples, a span is valid when neither number is negative and start + count is at most
  // 16.
  options.bufferLength = 16;
  FixtureInstance fixture(GetParam(), options);
  fixture.instance.open();
  // {16, 1} and {12, 5} both end at 17, one past the limit. In {0x7fffffff, 2} the sum does not
  // fit in 32 bits, so a check that adds the two as int32_t could wrap to a negative end and let
  // the span through.
  const std::pair<int32_t, int32_t> spans[] = {
      {-1, 4}, {0, -1}, {0, 17}, {16, 1}, {12, 5}, {0x7fffffff, 2}};
  for (auto [start, count] : spans) {
    EXPECT_THROW(fixture.instance.process(start, count), UsageError)
        << start << "+" << count;
  }
  // An empty span at the very end is allowed, as 16 + 0 is still within 16.
  EXPECT_NO_THROW(fixture.instance.process(16, 0));
  EXPECT_NO_THROW(fixture.instance.process(0, 16));
  // Just the two accepted spans reached the module, and the empty one counts as a call as well.
  EXPECT_EQ(readState(fixture.instance).processCalls, 2);
  EXPECT_THROW(fixture.instance.advance(-1), UsageError);
}

TEST_P(LifecycleTest, ZeroBlockSizeIsRefusedAtOpen) {
  FixtureInstance fixture(GetParam());
  // The setter takes 0 without complaint; the value is judged when the instance is opened.
  fixture.instance.setBlockSize(0);
  try {
    fixture.instance.open();
    FAIL();
  } catch (const UsageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("block size is 0"));
  }
  // The check comes before MOD_OPEN is sent, so a refused open leaves both sides untouched: the
  // host does not report the instance open and the module has counted no open.
  EXPECT_FALSE(fixture.instance.isOpen());
  EXPECT_EQ(readState(fixture.instance).opened, 0);
}

TEST_P(LifecycleTest, InstanceThatGoesAliveIsClosed) {
  host::PluginFile file(host_test::fixtureFile(GetParam()));
  // The witness lives outside the inner block, so there is still an instance to read the module's
  // count from once the other two are gone.
  Instance witness(file);
  {
    Instance opened(file);
    opened.open();
    // This one is never opened, so the end of the block covers destruction both of an open
    // instance and of one merely created.
    Instance created(file);
    // Two separate counts must agree: the module's own, and the one the host keeps for the file.
    // Both go from 3 back to 1.
    EXPECT_EQ(readState(witness).liveInstances, 3);
    EXPECT_EQ(file.liveInstances(), 3);
  }
  EXPECT_EQ(readState(witness).liveInstances, 1);
  EXPECT_EQ(file.liveInstances(), 1);
}

// An instance that was never opened may still be closed. Its record is not empty either, so
// requests are recorded without any open having taken place.
TEST_P(LifecycleTest, CloseBeforeOpenIsAllowed) {
  FixtureInstance fixture(GetParam());
  EXPECT_NO_THROW(fixture.instance.close());
  EXPECT_TRUE(fixture.instance.isClosed());
  // Records stay readable after close.
  EXPECT_FALSE(fixture.instance.requests().empty());
}

TEST_P(LifecycleTest, InstancesAreAnsweredApart) {
  host::PluginFile file(host_test::fixtureFile(GetParam()));
  host::InstanceOptions few;
  // The 9 is telling only as long as it differs from FIXTURE_PIN_COUNT; with equal numbers, an
  // answer taken from the wrong instance would go unnoticed.
  few.totalPinCount = 9;
  Instance first(file);
  Instance second(file, few);
  first.open();
  second.open();
  // Requests made during creation and opening are dropped here, so the sizes of 1 below count
  // nothing but the askHost calls.
  first.clearRecord();
  second.clearRecord();
  EXPECT_EQ(host_test::askHost(second, HOST_GET_TOTAL_PIN_COUNT), 9);
  EXPECT_EQ(host_test::askHost(first, HOST_GET_TOTAL_PIN_COUNT),
            FIXTURE_PIN_COUNT);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
}

TEST_P(LifecycleTest, RequestIsAnsweredForTheDescriptorItNames) {
  host::PluginFile file(host_test::fixtureFile(GetParam()));
  host::InstanceOptions nine;
  nine.totalPinCount = 9;
  Instance caller(file);
  Instance named(file, nine);
  caller.clearRecord();
  named.clearRecord();
  // The caller's module makes the request but passes the other instance's descriptor. The answer 9
  // comes from the options of the named instance, and the request is recorded there, not with the
  // caller.
  EXPECT_EQ(host_test::askHostAs(caller, named.descriptor(),
                                 HOST_GET_TOTAL_PIN_COUNT),
            9);
  EXPECT_TRUE(caller.requests().empty());
  EXPECT_EQ(named.requests().size(), 1u);

  // A first-edition instance is found through the hostData its descriptor
  // carries, so the host reads the descriptor a module names and cannot
  // tell a stranger's; the event-queue edition is looked up by address.
  if (GetParam() == Edition::Module) return;
  // A descriptor the host does not know is answered 0 and recorded nowhere.
  int stranger = 0;
  EXPECT_EQ(host_test::askHostAs(caller, &stranger, HOST_GET_TOTAL_PIN_COUNT),
            0);
  // The address is saved first because descriptor() returns null after close. From then on it is
  // just a number to look up, and the host must treat it like the stranger's.
  void* closed = named.descriptor();
  named.close();
  EXPECT_EQ(host_test::askHostAs(caller, closed, HOST_GET_TOTAL_PIN_COUNT), 0);
  EXPECT_TRUE(caller.requests().empty());
  // Still 1: the request that named the closed descriptor was not added to its old record.
  EXPECT_EQ(named.requests().size(), 1u);
}

TEST_P(LifecycleTest, InstancesOnTwoThreadsAreAnsweredApart) {
  host::PluginFile file(host_test::fixtureFile(GetParam()));
  host::InstanceOptions options;
  options.bufferLength = 8;
  Instance first(file, options);
  Instance second(file, options);
  // All setup is done on this thread before the second one starts. Each module is told to ask for
  // the clock during process, and the clear makes the record start from nothing, so 500 blocks
  // leave exactly 500 requests.
  for (Instance* instance : {&first, &second}) {
    instance->open();
    host_test::askHostOnProcess(*instance, HOST_GET_BUFFER_CLOCK);
    instance->clearRecord();
  }
  // The clocks start far apart so that their ranges never meet: one runs from 1000 to 4992, the
  // other from 5000000 to 5003992. An answer meant for the other thread's instance would stand
  // out.
  first.setBufferClock(1000);
  second.setBufferClock(5000000);
  auto drive = [](Instance& instance) {
    for (int block = 0; block < 500; ++block) {
      instance.process(0, 8);
      instance.advance(8);
    }
  };
  std::thread other(drive, std::ref(second));
  drive(first);
  // The join has to come before the checks, as they read the record and state that the other
  // thread was writing.
  other.join();
  EXPECT_EQ(first.requests().size(), 500u);
  EXPECT_EQ(second.requests().size(), 500u);
  // The last request is made before the last advance, so the clock has moved 499 times, not 500:
  // 1000 + 499 * 8 = 4992.
  EXPECT_EQ(readState(first).processAnswer, 1000 + 499 * 8);
  EXPECT_EQ(readState(second).processAnswer, 5000000 + 499 * 8);
}

INSTANTIATE_TEST_SUITE_P(Editions, LifecycleTest,
                         testing::Values(Edition::Module, Edition::EventModule),
                         [](const auto& info) {
                           // The result becomes part of the test name, so it has to be made of
                           // characters googletest accepts there: letters, digits and underscores.
                           return host_test::editionName(info.param);
                         });

TEST(InstanceMoveTest, MovedInstanceStaysLive) {
  host::PluginFile file(host_test::fixtureFile(Edition::Module));
  Instance first(file);
  void* descriptor = first.descriptor();
  // The move hands over the module's instance without creating a new one, so the descriptor
  // address stays the same. The module may have kept that address, and requests naming it must now
  // find second.
  Instance second(std::move(first));
  EXPECT_EQ(second.descriptor(), descriptor);
  second.open();
  // Requests still reach the moved instance's record.
  second.clearRecord();
  EXPECT_EQ(host_test::askHost(second, HOST_GET_TOTAL_PIN_COUNT),
            FIXTURE_PIN_COUNT);
  EXPECT_EQ(second.requests().size(), 1u);
  // first is still in scope in its moved-from state and must not count as another live instance.
  EXPECT_EQ(file.liveInstances(), 1);
}

// Descriptors whose dispatcher entry is missing, one per edition: such an
// instance cannot even be closed, so the host refuses it and never calls it.
ModuleDescriptor moduleWithoutDispatcher{};
eventframe::EventModuleDescriptor eventModuleWithoutDispatcher{};

// Returning 0 means there are no properties to report; the test needs this function just to fill
// the first edition's pair of entry points.
int32_t describeNothing(int32_t, ModuleInfo*) { return 0; }
// The descriptor handed out has static storage, so it outlives the instance being built and
// nothing has to free it.
ModuleDescriptor* makeWithoutDispatcher(int32_t, int32_t, HostCallback,
                                        uintptr_t) {
  return &moduleWithoutDispatcher;
}
eventframe::EventModuleDescriptor* mainWithoutDispatcher(
    eventframe::HostCallback) {
  return &eventModuleWithoutDispatcher;
}

TEST(InstanceCreationTest, DescriptorWithoutADispatcherIsRefused) {
  // linkedIn builds a plug-in from functions in this program, with no file on disk. The functions
  // passed choose the edition: a describe and make pair for the first, a single main for the
  // event-queue one.
  const std::shared_ptr<host::PluginFile> files[] = {
      host::PluginFile::linkedIn("no dispatcher", &describeNothing,
                                 &makeWithoutDispatcher),
      host::PluginFile::linkedIn("no dispatcher", &mainWithoutDispatcher)};
  for (const auto& file : files) {
    try {
      Instance instance(*file);
      ADD_FAILURE() << "an instance without a dispatcher was made";
    } catch (const host::LoadError& error) {
      // Both entries use the same name, so one exact text covers both editions and shows that they
      // report the fault in the same words.
      EXPECT_STREQ(error.what(),
                   "plug-in file 'no dispatcher': the new instance's "
                   "descriptor has no dispatcher entry");
    }
  }
}

}  // namespace
