/*
 * Measures what a block of calls costs a server in instructions, by driving valgrind's
 * command-line tools and parsing the text profile they write. The server is started with the
 * arguments from Command, Zero clears its counts before the block, and Dump afterwards asks for a
 * profile, reads it and divides the sums by the number of calls. Command and Dump agree on the
 * file name cg.out in one folder. While reading, Dump remembers the current object, function and
 * callee, and charges each cost line to them. PrintSplit writes the result to stdout, and With
 * picks single functions out of it.
 */
#include "store/callgrind_split.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace fendal::bench {
namespace {

// Runs through the shell, so a builtin such as "command -v" works too; 0 means the command
// succeeded, and its output is dropped.
int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Looks for the word anywhere in the name, so that libc's variants for particular processors count
// as well, such as __memcpy_avx_unaligned_erms.
bool IsCopy(const std::string& fn) {
  return Contains(fn, "memcpy") || Contains(fn, "memmove") || Contains(fn, "memset");
}

// Entries into the allocator as callgrind names them (tcmalloc's own, and
// what the libraries call).
bool IsAlloc(const std::string& fn) {
  // The name has to begin with one of these and then end, or go on with a blank or "(": "malloc"
  // and "malloc (in ...)" match, "malloc_usable_size" does not. Static, so the pattern is compiled
  // once.
  static const std::regex alloc(
      "^(tc_(new|newarray|malloc|calloc|realloc|memalign|posix_memalign|new_nothrow|newarray_nothrow|malloc_skip_new_handler)"
      "|malloc|calloc|realloc|posix_memalign|aligned_alloc|operator new.*)( |\\(|$)");
  return std::regex_search(fn, alloc);
}
bool IsFree(const std::string& fn) {
  static const std::regex release("^(tc_(delete|deletearray|free|delete_sized|deletearray_sized|delete_nothrow|"
                                  "deletearray_nothrow|free_sized)|free|operator delete.*)( |\\(|$)");
  return std::regex_search(fn, release);
}

// The part of the program a function is in, by its object and its name.
std::string PartOf(const std::string& ob, const std::string& fn) {
  // The first match wins, so the order matters. Copies and the allocator come before the libc
  // test, since memcpy and malloc can live in libc.so and would otherwise vanish into "libc, the
  // rest".
  if (IsCopy(fn)) return "memcpy, memmove, memset";
  if (Contains(ob, "tcmalloc") || IsAlloc(fn) || IsFree(fn)) return "allocator (tcmalloc)";
  if (Contains(ob, "libc.so")) return "libc, the rest";
  if (Contains(ob, "nghttp2")) return "nghttp2 (HTTP/2 frames)";
  if (Contains(ob, "libgrpc") || Contains(ob, "libgpr") || Contains(ob, "libupb") || Contains(ob, "address_sorting"))
    return "gRPC library";
  if (Contains(ob, "protobuf")) return "protobuf library";
  if (Contains(ob, "absl")) return "abseil";
  if (Contains(ob, "stdc++")) return "libstdc++";
  if (Contains(ob, "hiredis")) return "hiredis";
  if (Contains(ob, "mongoc") || Contains(ob, "bson")) return "libmongoc, libbson";
  if (Contains(ob, "ld-linux")) return "dynamic loader";
  if (Contains(ob, "libz")) return "zlib";
  if (Contains(ob, "ssl") || Contains(ob, "crypto")) return "OpenSSL";
  // From here on the name decides, for code whose object gave no answer. The generated messages go
  // before the pattern below, which would file them under "fendal::store".
  if (fn.rfind("fendal::store::v1::", 0) == 0 || fn.rfind("google::protobuf::", 0) == 0)
    return "protobuf, generated and inlined";
  // "fendal::net::Connection::ReadSome" gives "fendal::net"; a name with no lower-case namespace
  // after "fendal::" falls through to "fendal, other".
  static const std::regex area("^fendal::([a-z_]+)::");
  std::smatch m;
  if (std::regex_search(fn, m, area)) return "fendal::" + m[1].str();
  if (fn.rfind("fendal::", 0) == 0) return "fendal, other";
  if (fn.rfind("boost::", 0) == 0) return "Boost.Asio";
  if (fn.rfind("nlohmann::", 0) == 0) return "nlohmann-json";
  if (fn.rfind("std::", 0) == 0) return "std:: templates";
  if (fn.rfind("grpc", 0) == 0 || fn.rfind("absl::", 0) == 0) return "gRPC, abseil (inlined)";
  const std::string file = std::filesystem::path(ob).filename().string();
  return "other (" + (file.empty() ? std::string("?") : file) + ")";
}

// A function's name without its parameters, shortened; one without a
// symbol by its object.
std::string Named(const std::string& ob, const std::string& fn) {
  // Callgrind gives a bare address where it has no symbol; all such functions of one object share
  // one name and are added up together.
  if (fn.rfind("0x", 0) == 0) return "(a function of " + std::filesystem::path(ob).filename().string() + ")";
  std::string name = std::regex_replace(fn, std::regex("\\(anonymous namespace\\)::"), "");
  name = std::regex_replace(name, std::regex("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"), "std::string");
  name = std::regex_replace(name, std::regex("\\[abi:cxx11\\]"), "");
  // The parameters: from the last "(" that is not inside a template's "<>".
  int depth = 0;
  // Cuts at the first "(" outside template brackets: "Map<int (int)>::Get(int)" becomes "Map<int
  // (int)>::Get", because the inner "(" is met at depth 1.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (name[i] == '(' && depth == 0 && i > 0 && name.compare(i, 8, "(anonymo") != 0) {
      // The cut also drops a lambda's own part of the name, so a marker is put back:
      // "Foo::Bar(int)::{lambda()#1}::operator()() const" becomes "Foo::Bar::{lambda}".
      const bool lambda = name.find("{lambda", i) != std::string::npos;
      name = name.substr(0, i) + (lambda ? "::{lambda}" : "");
      break;
    }
  }
  return name;
}

// "(12) name" defines id 12, "(12)" refers to it; names without ids are plain.
std::string Resolve(std::map<std::string, std::string>& names, const std::string& value) {
  if (value.empty() || value[0] != '(') return value;
  const size_t close = value.find(')');
  const std::string id = value.substr(0, close + 1);
  // For "(12) name" close is 3, so the name starts at 5, after the blank, and is stored under
  // "(12)" with its brackets.
  if (close + 1 < value.size()) return names[id] = value.substr(close + 2);
  // An id that was not defined before yields an empty name.
  return names[id];
}

}  // namespace

std::string Callgrind::Unusable() {
  // valgrind is really started, while callgrind_control is just looked up on the PATH.
  if (Run("valgrind --version") != 0 || Run("command -v callgrind_control") != 0)
    return "valgrind is not installed (Debian package valgrind)";
  return {};
}

std::vector<std::string> Callgrind::Command(const std::string& dir) {
  std::string path;
  if (FILE* p = ::popen("command -v valgrind", "r")) {
    char buf[4096];
    // The line comes with its newline, which is trimmed below. Without valgrind the path stays
    // empty, so Unusable is to be asked first.
    if (std::fgets(buf, sizeof buf, p)) path = buf;
    ::pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  // Callgrind appends a number to this name for each dump asked for while the program runs; Dump
  // searches for those files.
  return {path, "--tool=callgrind", "--callgrind-out-file=" + dir + "/cg.out"};
}

bool Callgrind::Zero() const { return Run("callgrind_control -z " + std::to_string(pid_)) == 0; }

std::optional<InstructionSplit> Callgrind::Dump(int calls) const {
  if (Run("callgrind_control -d " + std::to_string(pid_)) != 0) return std::nullopt;
  // The newest dump: cg.out.N.
  std::string path;
  // Numbers are compared as numbers, so cg.out.10 is newer than cg.out.9, which an order by text
  // would reverse.
  long newest = -1;
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop; the path then stays empty and the open
  // below fails.
  for (const auto& f : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = f.path().filename().string();
    if (name.rfind("cg.out.", 0) != 0) continue;
    const long n = std::atol(name.c_str() + 7);
    if (n > newest) {
      newest = n;
      path = f.path().string();
    }
  }
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Callgrind numbers callers and callees in one table, and objects likewise. A name may be
  // defined on a cfn= or cob= line and only referred to later by fn= or ob=, so those lines must
  // be resolved even where their value is not used.
  std::map<std::string, std::string> fn_names, ob_names;
  std::string ob, fn, callee, part, named;
  bool after_calls = false;
  std::map<std::string, double> parts, alloc_callers, functions;
  InstructionSplit split;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const char c = line[0];
    // A cost line starts with a position, absolute or relative to the last one ("+3", "-3", "*"),
    // followed by the cost: "+3 12" costs 12 instructions.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const double cost = std::atof(line.c_str() + space + 1);
      // PartOf never returns an empty string, so an empty part can stand for "not worked out yet";
      // the fn= and ob= lines clear it.
      if (part.empty()) {  // worked out once per function met
        part = PartOf(ob, fn);
        named = Named(ob, fn);
      }
      if (after_calls) {  // the cost of the call just named: the caller's with its callees
        after_calls = false;
        // Not added to the total, because the callee's own lines already hold these instructions.
        // A function that calls itself is left out, or its cost would count twice in its inclusive
        // sum.
        if (callee != fn) split.inclusive[named] += cost;
        continue;
      }
      split.total += cost;
      split.inclusive[named] += cost;
      parts[part] += cost;
      functions[named] += cost;
      if (IsCopy(fn)) split.copy_instructions += cost;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ob") {
      ob = Resolve(ob_names, value);
      part.clear();
    } else if (key == "cob") {
      (void)Resolve(ob_names, value);
    } else if (key == "fn") {
      fn = Resolve(fn_names, value);
      part.clear();
    }
    else if (key == "cfn") callee = Resolve(fn_names, value);
    else if (key == "calls") {
      after_calls = true;
      // The value is the count and then the target's position; atof stops at the blank, so "3 120"
      // gives 3.
      const double n = std::atof(value.c_str());
      // Not the allocator's calls to itself, nor a wrapper's to what it wraps.
      const bool inside = Contains(ob, "tcmalloc") || IsAlloc(fn) || IsFree(fn);
      if (!inside && IsAlloc(callee)) {
        split.allocs += n;
        alloc_callers[Named(ob, fn)] += n;  // rare enough to name each time
      }
      // One copy function passing on to another is a single copy for the program, so only the
      // outer call counts.
      if (!IsCopy(fn) && IsCopy(callee)) split.copies += n;
    }
  }
  // No cost was read, so there is nothing to report; PrintSplit also divides by the total.
  if (split.total == 0) return std::nullopt;
  const double n = std::max(1, calls);
  split.total /= n;
  split.allocs /= n;
  split.copies /= n;
  split.copy_instructions /= n;
  for (const auto& [part, cost] : parts) split.by_part.emplace_back(part, cost / n);
  for (const auto& [caller, count] : alloc_callers) split.alloc_callers.emplace_back(caller, count / n);
  for (const auto& [function, cost] : functions) split.by_function.emplace_back(function, cost / n);
  for (auto& [function, cost] : split.inclusive) cost /= n;
  auto most = [](const auto& a, const auto& b) { return a.second > b.second; };
  std::sort(split.by_part.begin(), split.by_part.end(), most);
  std::sort(split.alloc_callers.begin(), split.alloc_callers.end(), most);
  std::sort(split.by_function.begin(), split.by_function.end(), most);
  // Removed only once it was read with success; errors are ignored, since the next dump has a
  // higher number anyway.
  std::filesystem::remove(path, ec);
  return split;
}

double InstructionSplit::With(const std::string& function) const {
  double sum = 0;
  for (const auto& [name, cost] : inclusive) {
    // The function itself, or an instantiation of it (a return type may come first).
    const size_t at = name.find(function);
    // Wraps around when nothing was found, but the condition tests for that first and then does
    // not use it.
    const size_t after = at + function.size();
    // For "fendal::net::Send" this accepts "void fendal::net::Send<int>" and refuses
    // "fendal::net::SendAll".
    if (at != std::string::npos && (at == 0 || name[at - 1] == ' ') && (after == name.size() || name[after] == '<'))
      sum += cost;
  }
  return sum;
}

// The figures in the split are per call already; the number of calls is just printed. Steps that
// call one another overlap, so their costs need not add up to the total.
void PrintSplit(const InstructionSplit& split, int calls, const std::vector<std::pair<std::string, std::string>>& steps) {
  std::printf("  instructions per call under callgrind (%d calls): %.0f; calls into the allocator %.1f, to "
              "memcpy/memmove/memset %.1f (%.0f instructions)\n",
              calls, split.total, split.allocs, split.copies, split.copy_instructions);
  std::printf("    by step, with what each calls:");
  for (const auto& [label, function] : steps)
    if (const double cost = split.With(function); cost > 0)
      std::printf("\n      %7.0f  %s (%s)", cost, label.c_str(), function.c_str());
  std::printf("\n");
  std::printf("    by part:");
  int shown = 0;
  for (const auto& [part, cost] : split.by_part) {
    // The parts are sorted, so the first one under half a percent ends the list, as does the
    // seventeenth.
    if (cost < split.total * 0.005 || ++shown > 16) break;
    // Four parts to a line: a new line starts before the 5th, 9th and 13th, and ";" separates the
    // others.
    std::printf("%s %s %.0f (%.0f%%)", shown % 4 == 1 && shown > 1 ? "\n            " : shown > 1 ? ";" : "",
                part.c_str(), cost, 100 * cost / split.total);
  }
  // The format must take exactly one double. Names over 90 characters are cut to 87 and three
  // dots.
  auto list = [](const char* what, const std::vector<std::pair<std::string, double>>& items, double least,
                 const char* format) {
    std::printf("\n    %s:", what);
    int n = 0;
    for (const auto& [name, value] : items) {
      if (++n > 10 || value < least) break;
      std::string shown = name.size() > 90 ? name.substr(0, 87) + "..." : name;
      std::printf("\n      ");
      std::printf(format, value);
      std::printf("  %s", shown.c_str());
    }
  };
  list("most instructions, in the function itself", split.by_function, split.total * 0.01, "%7.0f");
  list("most calls into the allocator, by caller", split.alloc_callers, 0.5, "%7.1f");
  std::printf("\n");
}

}  // namespace fendal::bench
