// What the fuzz targets share: a check that, when it fails, prints what
// broke and aborts, so that libFuzzer reports a crash and keeps the input.

#ifndef DAYCHART_FUZZ_FUZZ_CHECK_H_
#define DAYCHART_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace daychart {

// Returns `bytes` with every byte outside printable ASCII as \xNN.
inline std::string Escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace daychart

// `detail` is a std::string, built only when the check fails.
#define FUZZ_CHECK(condition, detail)                                   \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", __FILE__, \
                   __LINE__, #condition, std::string(detail).c_str());  \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

#endif  // DAYCHART_FUZZ_FUZZ_CHECK_H_
