// Fault injection through the platform layer's system-call table.
#pragma once

namespace testing_support {

enum class Call { pread, pwrite, lseek, ftruncate, fcntl, flock, open, unlink };
const char* call_name(Call call);

// While alive, the `nth` call (counting from 1) of `call` fails with `error`
// instead of running; with `sticky`, that call and every later one fail.
// Only one injector may be alive at a time. The destructor restores the
// table.
class InjectFault {
 public:
  InjectFault(Call call, int nth, int error, bool sticky = false);
  ~InjectFault();
  InjectFault(const InjectFault&) = delete;
  InjectFault& operator=(const InjectFault&) = delete;

  bool fired() const;  // whether a call was made to fail
  int calls() const;   // calls of `call` seen so far
};

}  // namespace testing_support
