// The handles behind the C interface, and the few rules every exported call
// follows: no exception leaves it (guarded), a failure keeps its sentence in
// the base (fail), and a library failure record becomes one code of the
// table (code_of). Inside the library only; not installed.
#pragma once

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "capi/msgbase.h"
#include "msgbase/failure.h"
#include "msgbase/msgbase.h"

namespace capi {

// A cursor or message: it belongs to the base it was made from until it is
// closed, or until the base is closed (then `owner` is nullptr and every call
// on it is MSGBASE_MISUSE).
struct Base;
struct Attached {
  Base* owner = nullptr;
  virtual ~Attached();
};

// What a msgbase_base handle points to. The C header only declares
// msgbase_base, msgbase_cursor and msgbase_message; the handles given out are
// these structures cast (from / handle_of), so nothing of their insides is
// part of the recorded ABI.
struct Base {
  msgbase::OpenBase open;
  bool is_open = false;  // false on the handle of a failed open or create
  int16_t timeout = 10;
  // The last failure's sentence; `sentence_lost` when there was no memory to
  // keep it.
  std::string errmsg;
  bool sentence_lost = false;
  std::set<Attached*> attached;
};

inline Base* from(msgbase_base* handle) {
  return reinterpret_cast<Base*>(handle);
}
inline const Base* from(const msgbase_base* handle) {
  return reinterpret_cast<const Base*>(handle);
}
inline msgbase_base* handle_of(Base* base) {
  return reinterpret_cast<msgbase_base*>(base);
}

// Records `sentence` as the base's last failure (base may be nullptr) and
// returns `code`. Never throws.
int fail(Base* base, int code, const std::string& sentence) noexcept;
int fail(Base* base, int code, const char* sentence) noexcept;

// The code for a failure the library recorded: a wait that ran out is
// MSGBASE_BUSY, a wrong or unfinished signature MSGBASE_NOT_A_BASE or
// MSGBASE_UNFINISHED, a damaged status MSGBASE_DAMAGED, ENOENT
// MSGBASE_NO_FILE, ENOMEM MSGBASE_NO_MEMORY, any other errno MSGBASE_IO;
// `otherwise` when the record names none of these.
int code_of(const msgbase::Failure& failure, int otherwise);
// Records describe(failure), prefixed by `context` when given, and returns
// code_of(failure, otherwise).
int fail_with(Base* base, const msgbase::Failure& failure, int otherwise,
              const std::string& context = "") noexcept;

// Runs `body` (returning a code), turning any exception into a code:
// bad_alloc into MSGBASE_NO_MEMORY, anything else into MSGBASE_INTERNAL.
template <class Body>
int guarded(Base* base, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(base, MSGBASE_NO_MEMORY, "out of memory");
  } catch (...) {
    return fail(base, MSGBASE_INTERNAL, "an internal error of the library");
  }
}

// Reads the status under a brief status lock (waiting up to the base's
// time-out): MSGBASE_OK, or the code with the sentence recorded.
int read_status(Base* base, msgbase::BaseStatus& status);

// Opens the files of base->open.path, read-only or read-write, waiting up
// to the base's time-out; read-write refuses (MSGBASE_NO_FILE) when one of
// P.SHD, P.SDT and P.SID is missing, which base_open would create.
// MSGBASE_OK, or the code with the sentence recorded.
int open_files(Base* base, bool read_only);

// MSGBASE_OK when `base` is open; else records why (when there is
// a handle) and returns MSGBASE_MISUSE.
int check_open(Base* base, const char* call) noexcept;

// The smallest `size` a caller may give for a structure: the size of its
// first version. A later version that adds members keeps these.
template <class T>
constexpr uint32_t kFirstSize = sizeof(T);

// The caller's sized structure `given` into `out`: the members its size
// covers, zero beyond (a caller built against an older header). `given`
// must be sized().
template <class T>
void copy_sized(const T* given, T& out) {
  out = T{};
  std::memcpy(&out, given, given->size < sizeof(T) ? given->size : sizeof(T));
  out.size = sizeof(T);
}

// Copies `full` into the caller's structure `out`, only as many bytes as
// out->size says (at least kFirstSize), keeping out->size.
template <class T>
void fill_sized(T* out, T full) {
  const uint32_t size = out->size;
  full.size = size;
  std::memcpy(out, &full, size < sizeof(T) ? size : sizeof(T));
}

// Whether a caller's sized structure is usable: not NULL and at least its
// first version's size.
template <class T>
bool sized(const T* structure) {
  return structure != nullptr && structure->size >= kFirstSize<T>;
}

}  // namespace capi
