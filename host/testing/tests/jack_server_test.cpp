// The test JACK server: a client that names no server reaches it at the
// rate and period asked, two run side by side, and stop ends the process
// it started and puts the environment back.
#include "host_testing/jack_server.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using host_testing::JackServer;

// A client opened as any JACK program opens one: by the default server.
struct DefaultClient {
  DefaultClient() {
    jack_status_t status{};
    client = jack_client_open("fixture-test", JackNoStartServer, &status);
  }
  ~DefaultClient() {
    if (client != nullptr) jack_client_close(client);
  }
  jack_client_t* client = nullptr;
};

TEST(JackServer, AnswersClientsOfTheDefaultServerAtItsRateAndPeriod) {
  if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
  for (const auto& [rate, period] : {std::pair{48000, 256}, {44100, 64}}) {
    JackServer server(rate, period);
    ASSERT_TRUE(server.running()) << server.failure();
    EXPECT_EQ(std::string(std::getenv("JACK_DEFAULT_SERVER")), server.name());
    DefaultClient probe;
    ASSERT_NE(probe.client, nullptr);
    EXPECT_EQ(jack_get_sample_rate(probe.client),
              static_cast<jack_nframes_t>(rate));
    EXPECT_EQ(jack_get_buffer_size(probe.client),
              static_cast<jack_nframes_t>(period));
  }
}

TEST(JackServer, TwoServersAtOnceHaveTheirOwnNames) {
  if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
  JackServer first;
  JackServer second;
  ASSERT_TRUE(first.running()) << first.failure();
  ASSERT_TRUE(second.running()) << second.failure();
  EXPECT_NE(first.name(), second.name());
  EXPECT_NE(first.pid(), second.pid());
}

TEST(JackServer, StopEndsItsProcessAndRestoresTheDefault) {
  if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
  ::setenv("JACK_DEFAULT_SERVER", "somebody-elses", 1);
  pid_t pid = -1;
  {
    JackServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    pid = server.pid();
    server.stop();
    EXPECT_FALSE(server.alive());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    server.stop();  // a second stop does nothing
  }
  EXPECT_EQ(std::string(std::getenv("JACK_DEFAULT_SERVER")), "somebody-elses");
  ::unsetenv("JACK_DEFAULT_SERVER");
}

TEST(JackServer, SaysWhyWhenJackdCannotStart) {
  if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
  host_testing::JackServerOptions options;
  options.serverArguments = {"--no-such-option"};
  options.startTimeout = 5.0;
  JackServer server(options);
  EXPECT_FALSE(server.running());
  EXPECT_NE(server.failure().find("ended at start"), std::string::npos)
      << server.failure();
  EXPECT_FALSE(server.alive());
}

}  // namespace
