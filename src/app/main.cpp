// fendal-api: the record store's server process.
#include <signal.h>

#include <absl/synchronization/mutex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

  // SIGINT is taken only by sigwait below: block it before any thread exists,
  // so every thread started later inherits the mask. A peer that closes its
  // connection must not end the process.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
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

  app::Application application(settings);
  application.Build();
  application.Serve();

  // Further SIGINTs stay pending and change nothing.
  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0 || sig != SIGINT) {
  }

  application.Shutdown();
  std::fflush(stdout);
  // Nothing else is stopped: gRPC calls in progress and the store clients end
  // with the process.
  std::_Exit(0);
}
