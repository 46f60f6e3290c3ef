#include "model/types.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fendal::model {

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  // Normalise so that nanos is within 0 .. 999999999.
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return Time{seconds, nanos};
}

Time Time::FromUnixMillis(int64_t millis) {
  int64_t s = millis / 1000, ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    --s;
  }
  return Time{s, static_cast<int32_t>(ms * 1000000)};
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde[+-]XX
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

void AppendText(const Any& v, std::string* out) {
  struct Visitor {
    std::string* out;
    void operator()(std::monostate) { out->append("<nil>"); }
    void operator()(bool b) { out->append(b ? "true" : "false"); }
    void operator()(int32_t i) { out->append(std::to_string(i)); }
    void operator()(int64_t i) { out->append(std::to_string(i)); }
    void operator()(double d) { out->append(FloatText(d)); }
    void operator()(const std::string& s) { out->append(s); }
    void operator()(const AnyList& l) {
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out->push_back(' ');
        AppendText(l[i], out);
      }
      out->push_back(']');
    }
    void operator()(const AnyMap& m) {
      out->append("map[");
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        AppendText(val, out);
      }
      out->push_back(']');
    }
  };
  std::visit(Visitor{out}, v.value);
}

}  // namespace

std::string Any::ToText() const {
  std::string out;
  AppendText(*this, &out);
  return out;
}

}  // namespace fendal::model
