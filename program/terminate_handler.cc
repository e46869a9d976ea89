// What a program does with an exception that nothing catches, which can only
// be a programming error, since the program end catches every run-time
// error: it aborts. This stands in for libstdc++'s default handler, which
// prints the exception's type, demangled, and so brings the demangler into
// every program, over half of its code. Only the programs link it; the
// tests keep the default.

#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
