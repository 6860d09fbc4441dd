// A JACK server of a test's own: `jackd -n NAME -d dummy -r RATE -p PERIOD`
// under a name no other test or user server has, so that a test never
// disturbs another server and several run side by side.
//
//   host_testing::JackServer server(48000, 256);
//   if (!server.running()) GTEST_SKIP() << server.failure();
//   // clients made now, in this process or started by it, use this server
//   ...
//
// The constructor starts jackd, points JACK_DEFAULT_SERVER at it (for the
// test process and the programs it starts) and waits until a client can
// open on it (waiting for a place while JACK's few servers a machine are all
// taken). The destructor (or stop) ends the jackd it started, by its
// process id alone: SIGTERM, then SIGKILL if it has not ended within a few
// seconds, and puts back the JACK_DEFAULT_SERVER there was. If the test
// process dies first, jackd gets SIGTERM from the system (the parent-death
// signal), so no server outlives its test.
#ifndef HOST_TESTING_JACK_SERVER_H
#define HOST_TESTING_JACK_SERVER_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace host_testing {

struct JackServerOptions {
  int sampleRate = 48000;
  int period = 256;  // frames a cycle, the clients' buffer size
  // Seconds to wait for the server to answer a client.
  double startTimeout = 10.0;
  // Further jackd options before `-d dummy` (say "--realtime-priority").
  std::vector<std::string> serverArguments;
};

class JackServer {
 public:
  explicit JackServer(const JackServerOptions& options = {});
  JackServer(int sampleRate, int period)
      : JackServer(JackServerOptions{sampleRate, period, 10.0, {}}) {}
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Whether jackd is installed (on PATH); a test skips without it.
  static bool installed();

  // Started and answering clients.
  bool running() const { return running_; }
  // Why it is not running: jackd missing, the process ended (with its
  // output), or it did not answer in time.
  const std::string& failure() const { return failure_; }

  // The server's name, as JACK_DEFAULT_SERVER now holds it.
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const JackServerOptions& options() const { return options_; }
  // What jackd wrote to its standard output and error so far.
  std::string output() const;

  // Whether the process still runs (it may have ended on its own).
  bool alive();
  // Ends the server (SIGTERM, then SIGKILL after `graceSeconds`) and
  // reaps it. Safe to call twice.
  void stop(double graceSeconds = 5.0);

 private:
  bool answers() const;
  // Starts jackd with these words; false when it cannot fork.
  bool launch(std::vector<char*>& argv);

  JackServerOptions options_;
  std::string name_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool running_ = false;
  bool reaped_ = false;
  bool environmentSet_ = false;
  std::string failure_;
  std::optional<std::string> previousDefault_;
};

// The full path of a program on PATH, or empty.
std::string findProgram(const std::string& name);

}  // namespace host_testing

#endif  // HOST_TESTING_JACK_SERVER_H
