// Which of the backend's signing calls is running on this thread, for the
// allocation-failure tests that must keep their injected failures out of
// them (they mishandle their own allocation failures).
//
// A program that uses this defines X509_sign and X509_REQ_sign itself
// (backend_calls.cpp): the library's objects, linked into the program, call
// these first, which note the call and pass it on to the backend's own
// definition. Unlike a look at the call stack with backtrace(), this needs
// no unwind tables in the backend, which Debian's MIPS libcrypto lacks.
#pragma once

#include <string>

namespace nytest {

// True for the functions that backend_call_running() can tell about.
bool backend_call_watched(const std::string &function);

// Whether |function| (a watched one) is running on this thread.
bool backend_call_running(const std::string &function);

}  // namespace nytest
