// Commands as the server reads them: the RESP form written for each argument
// list is byte for byte what hiredis's own formatter writes.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <string_view>
#include <vector>

#include "redis/conn.h"

namespace fendal::redis {
namespace {

// Pointers and lengths go in side by side, so an argument holding a NUL byte is passed whole. The
// buffer belongs to hiredis: it is copied by its returned length, then released with
// redisFreeCommand.
std::string HiredisForm(const std::vector<std::string_view>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (std::string_view a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  std::string out(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

TEST(CommandFormat, WritesWhatHiredisWrites) {
  // The explicit 9 keeps the bytes after the NUL, and the CR LF and "$3" inside mimic RESP framing
  // that only a correct length prefix gets past.
  const std::string binary("a\0b\r\n$3\r\n", 9);
  const std::string long_arg(70000, 'x');
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("field" + std::to_string(i));
  // These views point into the strings of many, which must not change from here on.
  std::vector<std::string_view> hmset = {"HMSET", "m:device:d1"};
  hmset.insert(hmset.end(), many.begin(), many.end());
  const std::vector<std::vector<std::string_view>> cases = {
      {"PING"},
      {"GET", ""},
      {"SET", "k", binary},
      {"SET", "k", long_arg},
      {"EVALSHA", "0123456789", "1", "key", "1234567890", "-1"},
      hmset,
  };
  for (const auto& argv : cases) {
    // Text already in the buffer must survive, because AppendCommand adds to it.
    std::string out = "before";
    AppendCommand(&out, argv);
    EXPECT_EQ(out, "before" + HiredisForm(argv)) << argv[0] << " with " << argv.size() << " arguments";
  }
}

}  // namespace
}  // namespace fendal::redis
