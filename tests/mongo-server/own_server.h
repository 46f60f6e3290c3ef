// A test server of the test's own, for checks that start it differently (standalone) or take it
// down or hang it, which the shared server of the other tests must not be.
#pragma once

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/shell/process.h"

namespace mongotest {

class OwnServer {
 public:
  explicit OwnServer(const std::vector<std::string>& args) : proc_(MONGO_TEST_NODE, Args(args), {}) {
    if (!WaitForLines("mongo-test-server ready", 1, std::chrono::seconds(30))) return;
    std::smatch m;
    const std::string out = proc_.Stdout();
    if (std::regex_search(out, m, std::regex("ready on [^:]+:(\\d+)"))) port_ = std::stoi(m[1]);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& query = "") const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + (query.empty() ? "" : "?" + query);
  }

  // The outage drills; each waits until the server reports the change done.
  bool Down() { return Change(SIGUSR1, "mongo-test-server down"); }
  bool Hang() { return Change(SIGURG, "mongo-test-server hung"); }
  bool Up() { return Change(SIGUSR2, "mongo-test-server ready"); }

  // The two ways a drill takes the server away, until Up().
  struct Drill {
    const char* what;
    bool (OwnServer::*start)();
  };
  static constexpr Drill kDrills[] = {{"stopped listening", &OwnServer::Down}, {"answering nothing", &OwnServer::Hang}};

  // Stops the process itself (SIGSTOP): the system still accepts connections
  // for it, and nothing answers them until Thaw().
  void Freeze() { proc_.Signal(SIGSTOP); }
  void Thaw() { proc_.Signal(SIGCONT); }

  // Its location for fendal-api (replica set rs0, database "fendal"), with
  // the time limits a drill waits for: server selection and socket reads.
  std::string DrillUrl(int selection_ms, int socket_ms) const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/fendal?replicaSet=rs0&serverSelectionTimeoutMS=" +
           std::to_string(selection_ms) + "&connectTimeoutMS=500&socketTimeoutMS=" + std::to_string(socket_ms) +
           "&heartbeatFrequencyMS=500";
  }

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {MONGO_TEST_SERVER_JS, "--port", "0", "--host", "127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  int Count(const std::string& line) {
    const std::string out = proc_.Stdout();
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  }

  bool WaitForLines(const std::string& line, int count, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(line) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool Change(int sig, const std::string& line) {
    const int before = Count(line);
    proc_.Signal(sig);
    return WaitForLines(line, before + 1, std::chrono::seconds(10));
  }

  fendal::e2e::Process proc_;
  int port_ = 0;
};

}  // namespace mongotest
