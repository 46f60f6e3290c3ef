#pragma once
// A thread's name, as top -H, gdb and /proc show it. A new thread takes the
// name of the thread that made it, so each long-lived thread names its own
// turn as it starts.
#include <pthread.h>

namespace fendal {

// At most 15 bytes; renaming costs a system call.
inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace fendal
