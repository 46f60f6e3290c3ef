#pragma once
// Runs the real fendal-api binary for a test: standard error is collected
// line by line, standard output kept whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fendal::e2e {

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `bin` with `args` and exactly the variables in `env` (plus PATH,
  // MONGO_URL from FENDAL_TEST_MONGO_APP_URL unless `env` names a location of
  // its own, and, in a sanitizer run, the sanitizers' options, which the
  // child needs too).
  Process(const std::string& bin, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int err_pipe[2], out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = getenv(name)) env_s.push_back(std::string(name) + "=" + value);
    if (const char* mongo = getenv("FENDAL_TEST_MONGO_APP_URL"); mongo && !env.count("MONGO_URL") && !env.count("MONGODB_URI"))
      env_s.push_back(std::string("MONGO_URL=") + mongo);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      // The test runner may block signals; the server starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    reader_ = std::thread([this, e = err_pipe[0], o = out_pipe[0]] { Read(e, o); });
  }

  ~Process() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit status once the process has ended within `limit` (-signal when
  // it was killed by one), nullopt otherwise.
  std::optional<int> Wait(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!exit_status_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the reader drain what the process wrote before it ended.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
    return exit_status_;
  }

  // The first standard-error line that contains `text`, waiting up to `limit`.
  std::optional<std::string> WaitForLine(const std::string& text, Clock::duration limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return eof_;
    });
    return found;
  }

  // Waits until the server serves and gives its port (0 when it did not start).
  int WaitUntilServing() {
    auto listening = WaitForLine("Listening for gRPC via http2 on port");
    if (!listening || !WaitForLine("Fendal Store service started")) return 0;
    std::smatch m;
    if (!std::regex_search(*listening, m, std::regex("on port (\\d+)"))) return 0;
    return std::stoi(m[1]);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  void Read(int err_fd, int out_fd) {
    std::string partial;
    pollfd fds[2] = {{err_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          close(p.fd);
          p.fd = -1;
          open--;
          continue;
        }
        std::lock_guard lock(mu_);
        if (p.fd == out_fd) {
          out_.append(buf, static_cast<size_t>(n));
          continue;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string out_;
  bool eof_ = false;
};

// A plain TCP connection to the server, for HTTP/1.1 by hand.
inline int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// An answer to GET: status 0 when none came within the limit.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET `path` on a connection of its own, read until the server closes it.
inline HttpAnswer HttpGet(int port, const std::string& path, std::chrono::milliseconds limit) {
  int fd = ConnectTcp(port);
  if (fd < 0) return {};
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  if (SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (auto left = limit; left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t head = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return {};
  return {std::stoi(got.substr(9, 3)), got.substr(head + 4)};
}

inline HttpAnswer Health(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return HttpGet(port, "/v1/health", limit);
}

}  // namespace fendal::e2e
