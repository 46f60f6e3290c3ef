// fendal-api: the record store's server process.
#include <signal.h>

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/settings.h"
#include "log/library_logging.h"
#include "log/logger.h"
#include "rest/metrics.h"

int main(int argc, char** argv) {
  using namespace fendal;

  // The platform's abseil is built with its debug checks: every Mutex that
  // gRPC locks would also be entered into a lock-order graph kept under one
  // lock for the whole process (a cost on every call and a point where all
  // threads meet), and a lock order it merely suspects would abort the
  // process. Off before any thread exists.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // SIGINT and SIGTERM are taken only by sigwait below: block them before any
  // thread exists, so every thread started later inherits the mask. A peer
  // that closes its connection must not end the process.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  log::RouteGrpcLogging();
  log::RouteMongocLogging();
  log::UnlinkMongocCounters();
  // The request-duration histogram and the process metrics exist from the start.
  rest::DefaultRegistry();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::Settings::Parse(args, app::ProcessEnv());
  if (!parsed.ok()) {
    std::string text = "Error: " + parsed.error().Text() + "\n" + app::Usage();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    log::Root().WithError(parsed.error()).Fatal("Failed executing");
  }
  const app::Settings& settings = *parsed;
  if (settings.HelpRequested()) {
    std::fputs(app::Usage().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  app::ConfigureLogging(settings);

  // Start-up runs beside the wait for a signal: building can wait a long
  // time on the stores (a database that never answers), and a signal until
  // it is done ends the process at once.
  app::Application application(settings);
  std::atomic<bool> built{false};
  std::thread start([&] {
    application.Build();
    built.store(true);
    application.Serve();
  });

  // A signal given back its default effect, on this thread.
  auto unblock = [](int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  };
  for (;;) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) continue;
    // While starting, either signal ends the process at once, and once
    // started SIGTERM does: by the signal's own effect, without a line, as
    // it ends a process that does not handle it.
    if (!built.load() || sig == SIGTERM) {
      unblock(sig);
      raise(sig);
    }
    if (sig == SIGINT) break;
  }
  unblock(SIGTERM);
  start.join();

  // Further SIGINTs stay pending and change nothing.
  application.Shutdown();
  std::fflush(stdout);
  // Nothing else is stopped: gRPC calls in progress and the store clients end
  // with the process.
  std::_Exit(0);
}
