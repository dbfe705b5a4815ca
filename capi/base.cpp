// The C interface: codes and sentences, the version, opening, creating and
// closing a base, its status, and the text conversions.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "dunmark_version.h"
#include "msgbase/cp437.h"
#include "platform/file.h"

using msgbase::BaseFile;

namespace capi {

// Carries C calls to the message base library and turns the outcome into an int code, with a
// sentence kept in the handle. Open and create share one path: new_handle allocates the
// capi::Base, the work runs inside guarded, and hand_out marks the base open or closed and gives
// the handle to the caller. A failure the library leaves in open.failure passes through fail_with,
// which picks the code with code_of and stores the description. The text conversions need no
// handle, so they report by code alone.
Attached::~Attached() = default;

// The sentence is copied, so callers may pass temporaries. An earlier sentence is replaced, and
// sentence_lost is reset only once the copy has succeeded.
int fail(capi::Base* base, int code, const std::string& sentence) noexcept {
  if (base == nullptr) return code;
  try {
    base->errmsg = sentence;
    base->sentence_lost = false;
  } catch (...) {
    // Reached when the copy ran out of memory. Clearing the string and setting a flag need no
    // allocation, so the failure can still be noted, and the previous sentence cannot be mistaken
    // for this one.
    base->errmsg.clear();
    base->sentence_lost = true;
  }
  return code;
}

// Building the std::string can throw before the other overload is entered, and an exception
// leaving a noexcept function ends the process. The fallback passes an empty string, which needs
// no memory.
int fail(capi::Base* base, int code, const char* sentence) noexcept {
  try {
    return fail(base, code, std::string(sentence));
  } catch (...) {
    return fail(base, code, std::string());
  }
}

int code_of(const msgbase::Failure& failure, int otherwise) {
  using msgbase::Step;
  // The order of the tests matters: a wait that ran out wins over the step and errno stored in the
  // same record, and the step wins over errno. A record with step open_file, error ENOENT and a
  // negative held_for falls through the switch and becomes MSGBASE_NO_FILE.
  if (failure.held_for >= 0) return MSGBASE_BUSY;
  switch (failure.step) {
    case Step::bad_signature:
    case Step::old_version:
      return MSGBASE_NOT_A_BASE;
    case Step::unfinished:
      return MSGBASE_UNFINISHED;
    case Step::damaged_status:
      return MSGBASE_DAMAGED;
    default:
      break;
  }
  if (failure.error == ENOENT) return MSGBASE_NO_FILE;
  if (failure.error == ENOMEM) return MSGBASE_NO_MEMORY;
  if (failure.error != 0) return MSGBASE_IO;
  return otherwise;
}

int fail_with(capi::Base* base, const msgbase::Failure& failure, int otherwise,
              const std::string& context) noexcept {
  const int code = code_of(failure, otherwise);
  try {
    // The code is computed before this, so running out of memory while the sentence is put
    // together changes only the sentence and not the code returned.
    return fail(base, code, context + msgbase::describe(failure));
  } catch (...) {
    return fail(base, code, "out of memory");
  }
}

int read_status(Base* base, msgbase::BaseStatus& status) {
  msgbase::OpenBase& open = base->open;
  if (msgbase::base_lock_status(open, base->timeout) != msgbase::LOCK_OK) {
    return fail_with(base, open.failure, MSGBASE_BUSY);
  }
  const bool read = msgbase::base_read_status(open, status) == msgbase::STATUS_OK;
  // Copied while the lock is still held, because the unlock works on the same OpenBase and its
  // failure record must not replace the one from the read. The unlock then runs whether or not the
  // read worked.
  const msgbase::Failure failure = open.failure;
  msgbase::base_unlock_status(open);
  if (!read) return fail_with(base, failure, MSGBASE_IO);
  return MSGBASE_OK;
}

int open_files(Base* base, bool read_only) {
  if (read_only) {
    if (msgbase::base_open_read_only(base->open, base->timeout) != msgbase::OPEN_OK) {
      return fail_with(base, base->open.failure, MSGBASE_IO);
    }
    return MSGBASE_OK;
  }
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid}) {
    const std::string name = msgbase::base_file_name(base->open.path, file);
    if (platform::stat_size(name) < 0) {
      // This record is made by hand, as no library call has failed yet. Its ENOENT makes code_of
      // answer MSGBASE_NO_FILE instead of the MSGBASE_IO given as the fallback.
      return fail_with(base, msgbase::Failure::with_error(msgbase::Step::open_file, name, ENOENT),
                       MSGBASE_IO);
    }
  }
  if (msgbase::base_open(base->open, base->timeout) != msgbase::OPEN_OK) {
    return fail_with(base, base->open.failure, MSGBASE_IO);
  }
  return MSGBASE_OK;
}

int check_open(Base* base, const char* call) noexcept {
  // Without a handle there is nowhere to keep a sentence, so the code is the whole answer. A
  // handle from a failed open does exist, and it gets the sentence.
  if (base == nullptr) return MSGBASE_MISUSE;
  if (!base->is_open) {
    return fail(base, MSGBASE_MISUSE,
                std::string(call) + ": the base is not open (its open or create failed)");
  }
  return MSGBASE_OK;
}

}  // namespace capi

namespace {

using capi::fail;
using capi::fail_with;

// The start of msgbase_open and msgbase_create: checks `out` and `path` and
// makes the handle for `path`, with the sync setting of `flags`. MSGBASE_OK
// with `made` set (and *out NULL until the handle is given out), or
// MSGBASE_MISUSE / MSGBASE_NO_MEMORY.
int new_handle(const char* path, unsigned flags, msgbase_base** out, capi::Base*& made) noexcept {
  // `made` must be nullptr on entry: if the allocation itself throws, it is unchanged and the
  // delete below does nothing. If copying the path throws, the delete frees the new handle.
  if (out == nullptr) return MSGBASE_MISUSE;
  *out = nullptr;
  if (path == nullptr) return MSGBASE_MISUSE;
  try {
    made = new capi::Base;
    made->open.path = path;
  } catch (...) {
    delete made;
    made = nullptr;
    return MSGBASE_NO_MEMORY;
  }
  // Syncing is the default; the flag turns it off. With flags 0 the masked value is 0 and sync
  // becomes true.
  made->open.sync = (flags & MSGBASE_NO_SYNC) == 0;
  return MSGBASE_OK;
}

// "A, B and C" of short file names.
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is tested after the first, so a single name gets no separator. With two names,
    // i = 1 gives i + 1 == 2, the size, and the result is "A and B".
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

// Without MSGBASE_FORCE: MSGBASE_EXISTS when a file of the base at `path`
// exists and is not empty.
int refuse_occupied(capi::Base* base) {
  std::vector<std::string> occupied;
  for (BaseFile file :
       {BaseFile::shd, BaseFile::sdt, BaseFile::sid, BaseFile::sda, BaseFile::sha, BaseFile::sch}) {
    const std::string name = msgbase::base_file_name(base->open.path, file);
    // A missing file (negative size) and an empty one (0) both pass, so creating over empty files
    // is allowed.
    if (platform::stat_size(name) > 0) occupied.push_back(platform::resolve_name(name));
  }
  if (occupied.empty()) return MSGBASE_OK;
  return fail(base, MSGBASE_EXISTS,
              "not creating a base at " + base->open.path + ": " + listed(occupied) +
                  (occupied.size() == 1 ? " exists and is not empty" : " exist and are not empty"));
}

// base_create on the open base, under the status lock when P.SHD has a
// status region, so that no message is added between the look at the base
// (without `force`: still empty) and the emptying.
int create_open_base(capi::Base* base, const msgbase_create_options& limits, bool force) {
  msgbase::OpenBase& open = base->open;
  bool locked = false;
  // A P.SHD shorter than the status region, such as one just made by base_open, has no region to
  // lock, so the work goes on without the lock and `locked` remembers not to release it.
  if (platform::file_length(open.header->fd()) >=
      static_cast<int64_t>(msgbase::kStatusRegionLength)) {
    if (msgbase::base_lock_status(open, base->timeout) != msgbase::LOCK_OK) {
      return fail_with(base, open.failure, MSGBASE_BUSY);
    }
    locked = true;
  }
  if (!force) {
    msgbase::BaseStatus status;
    // The count is believed only if it was read under the lock. When the status can't be read, the
    // index length below decides alone, and an index that is not empty refuses the create.
    const bool counted = locked && msgbase::base_read_status(open, status) == msgbase::STATUS_OK &&
                         status.message_count > 0;
    if (counted || platform::file_length(open.index->fd()) != 0) {
      if (locked) msgbase::base_unlock_status(open);
      return fail(base, MSGBASE_EXISTS, "not emptying " + open.path + ": it holds messages");
    }
  }
  const int16_t rc =
      msgbase::base_create(open, limits.limit1, limits.limit2, limits.limit3, base->timeout);
  // Saved before the unlock for the same reason as in read_status; both error returns below use
  // this copy.
  const msgbase::Failure failure = open.failure;
  if (locked) msgbase::base_unlock_status(open);
  if (rc == msgbase::CREATE_NO_LOCK) return fail_with(base, failure, MSGBASE_BUSY);
  if (rc != msgbase::CREATE_OK) {
    return fail_with(base, failure, MSGBASE_IO, "can't create the base " + open.path + ": ");
  }
  return MSGBASE_OK;
}

// The common end of msgbase_open and msgbase_create: *out is the handle,
// open when `code` is MSGBASE_OK.
int hand_out(capi::Base* base, int code, msgbase_base** out) {
  // The handle is given out even on failure, so that the caller can read msgbase_errmsg, and it
  // must still go to msgbase_close. The files are closed here in that case, and is_open being
  // false keeps msgbase_close from closing them a second time.
  base->is_open = code == MSGBASE_OK;
  if (!base->is_open) msgbase::base_close(base->open);
  *out = capi::handle_of(base);
  return code;
}

// CP437 <-> UTF-8 into the caller's buffer, as msgbase_cp437_to_utf8 says.
int deliver(const std::string& result, char* out, size_t capacity, size_t* needed) {
  // Set before the capacity is checked, so a call with a NULL `out` and capacity 0 asks for the
  // size. The count leaves out the final NUL: for "abc" it is 3, capacity 3 is too small, and
  // capacity 4 holds the text with the NUL at out[3].
  if (needed != nullptr) *needed = result.size();
  if (capacity <= result.size()) return MSGBASE_BUFFER_TOO_SMALL;
  if (out == nullptr) return MSGBASE_MISUSE;
  std::memcpy(out, result.data(), result.size());
  out[result.size()] = '\0';
  return MSGBASE_OK;
}

}  // namespace

extern "C" {

// The texts are string literals, so the pointer stays valid and must not be freed. An unlisted
// code gets the default text, so the result is not NULL. The particulars of one failure come from
// msgbase_errmsg instead.
const char* msgbase_strerror(int code) {
  switch (code) {
    case MSGBASE_OK:
      return "success";
    case MSGBASE_MISUSE:
      return "the call was misused (a NULL or closed handle, a missing argument or a structure too "
             "small)";
    case MSGBASE_NO_MEMORY:
      return "out of memory";
    case MSGBASE_NO_FILE:
      return "a file of the message base does not exist";
    case MSGBASE_IO:
      return "a file of the message base could not be read or written";
    case MSGBASE_BUSY:
      return "another program held the message base for the whole time-out";
    case MSGBASE_NOT_A_BASE:
      return "the files are not a message base of this kind";
    case MSGBASE_UNFINISHED:
      return "the message base is part-way through a pack or purge (run mbtool repair)";
    case MSGBASE_DAMAGED:
      return "the message base is damaged (run mbtool check)";
    case MSGBASE_NOT_FOUND:
      return "no message with that number (or no header field at that index)";
    case MSGBASE_END:
      return "no more messages";
    case MSGBASE_NOT_WRITABLE:
      return "the message base is open read-only";
    case MSGBASE_EXISTS:
      return "the files of a message base are there and not empty";
    case MSGBASE_TOO_LONG:
      return "a text is longer than a message header holds";
    case MSGBASE_BAD_TEXT:
      return "the text is not valid UTF-8 or has a character code page 437 lacks";
    case MSGBASE_BUFFER_TOO_SMALL:
      return "the result does not fit the buffer given";
    case MSGBASE_STOPPED:
      return "stopped as the progress callback asked";
    case MSGBASE_INTERNAL:
      return "an internal error of the library";
    case MSGBASE_IN_USE:
      return "another program has the message base open";
    case MSGBASE_NETWORK_LOCKS:
      return "the message base lies on a network file system whose locks do not stay on this host";
    case MSGBASE_INDEX_SHORT:
      return "the status counts more messages than the index holds (run mbtool check)";
    case MSGBASE_NO_ROOM:
      return "the disk lacks the room for what the operation writes";
    default:
      return "an unknown code";
  }
}

const char* msgbase_version(void) {
  return DUNMARK_VERSION;
}

int msgbase_open(const char* path, unsigned flags, msgbase_base** out) {
  capi::Base* base = nullptr;
  // The test relies on MSGBASE_OK being zero. On this early return there is no handle to close.
  if (const int code = new_handle(path, flags, out, base)) return code;
  const int code =
      capi::guarded(base, [&] { return capi::open_files(base, (flags & MSGBASE_READ_ONLY) != 0); });
  return hand_out(base, code, out);
}

int msgbase_open_with(const char* path, const msgbase_open_options* options, msgbase_base** out) {
  msgbase_open_options given{};
  given.timeout = 10;
  // Copying the whole structure is allowed only after sized() has confirmed that the caller's
  // covers it. Otherwise the defaults stand, and a structure that is too small is refused below,
  // once there is a handle to hold the sentence.
  if (options != nullptr && capi::sized(options)) given = *options;
  capi::Base* base = nullptr;
  if (const int code = new_handle(path, given.flags, out, base)) return code;
  const int code = capi::guarded(base, [&] {
    if (options != nullptr && !capi::sized(options)) {
      return fail(base, MSGBASE_MISUSE, "msgbase_open_with: the options' size is too small");
    }
    // Checked before the cast because the time-out is kept in an int16_t, whose largest value is
    // 32767; 40000 would become -25536.
    if (given.timeout < 0 || given.timeout > 32767) {
      return fail(base, MSGBASE_MISUSE, "msgbase_open_with: the time-out is 0 to 32767 seconds");
    }
    base->timeout = static_cast<int16_t>(given.timeout);
    return capi::open_files(base, (given.flags & MSGBASE_READ_ONLY) != 0);
  });
  return hand_out(base, code, out);
}

int msgbase_create(const char* path, const msgbase_create_options* options, unsigned flags,
                   msgbase_base** out) {
  capi::Base* base = nullptr;
  if (const int code = new_handle(path, flags, out, base)) return code;
  const int code = capi::guarded(base, [&] {
    if (options != nullptr && !capi::sized(options)) {
      return fail(base, MSGBASE_MISUSE, "msgbase_create: the options' size is not set");
    }
    // With no options given, all three limits stay 0.
    msgbase_create_options limits{};
    if (options != nullptr) {
      limits.limit1 = options->limit1;
      limits.limit2 = options->limit2;
      limits.limit3 = options->limit3;
    }
    const bool force = (flags & MSGBASE_FORCE) != 0;
    // Looks at the files before base_open, which creates missing ones, so a refusal here leaves
    // the directory as it was. It holds no lock, which is why create_open_base looks again.
    if (!force) {
      if (const int refused = refuse_occupied(base)) return refused;
    }
    if (msgbase::base_open(base->open, base->timeout) != msgbase::OPEN_OK) {
      return fail_with(base, base->open.failure, MSGBASE_IO);
    }
    return create_open_base(base, limits, force);
  });
  return hand_out(base, code, out);
}

void msgbase_close(msgbase_base* base_handle) {
  capi::Base* const base = capi::from(base_handle);
  if (base == nullptr) return;
  // Cursors and messages are not freed here; the caller still closes them. Clearing `owner` first
  // keeps them from reaching the deleted base.
  for (capi::Attached* child : base->attached) child->owner = nullptr;
  if (base->is_open) msgbase::base_close(base->open);
  delete base;
}

// The pointer leads into the handle, so it holds only until the next recorded failure or
// msgbase_close. Success does not clear the sentence in the calls here, so it tells something only
// right after a call that failed.
const char* msgbase_errmsg(const msgbase_base* base_handle) {
  const capi::Base* const base = capi::from(base_handle);
  if (base == nullptr) return "no message base handle (NULL)";
  if (base->sentence_lost) return "out of memory";
  return base->errmsg.c_str();
}

// Needs a handle but not an open base. The new value applies to later waits, such as the status
// lock in read_status.
int msgbase_set_timeout(msgbase_base* base_handle, int seconds) {
  capi::Base* const base = capi::from(base_handle);
  if (base == nullptr) return MSGBASE_MISUSE;
  if (seconds < 0 || seconds > 32767) {
    return fail(base, MSGBASE_MISUSE, "msgbase_set_timeout: the time-out is 0 to 32767 seconds");
  }
  base->timeout = static_cast<int16_t>(seconds);
  return MSGBASE_OK;
}

int msgbase_read_status(msgbase_base* base_handle, msgbase_status* out) {
  capi::Base* const base = capi::from(base_handle);
  if (const int code = capi::check_open(base, "msgbase_read_status")) return code;
  if (!capi::sized(out))
    return fail(base, MSGBASE_MISUSE,
                "msgbase_read_status: no status structure, or its size is not set");
  return capi::guarded(base, [&] {
    msgbase::BaseStatus status;
    if (const int code = capi::read_status(base, status)) return code;
    // Filled in full first, then cut to the caller's size by fill_sized, so an older caller's
    // memory is not overrun. `out` is untouched when the read fails.
    msgbase_status full{};
    full.last_number = status.last_number;
    full.message_count = status.message_count;
    full.header_base = status.header_base;
    full.limit1 = status.limit1;
    full.limit2 = status.limit2;
    full.limit3 = status.limit3;
    full.reserved = status.reserved;
    capi::fill_sized(out, full);
    // The lambda's return type is deduced, so this return must have the same type as the int
    // `code` above.
    return static_cast<int>(MSGBASE_OK);
  });
}

// The UTF-8 text can be longer than the input: the single byte 0x81 (u with diaeresis) becomes two
// bytes and needs a capacity of 3.
int msgbase_cp437_to_utf8(const void* in, size_t length, char* out, size_t capacity,
                          size_t* needed) {
  if (in == nullptr && length != 0) return MSGBASE_MISUSE;
  return capi::guarded(nullptr, [&] {
    return deliver(msgbase::cp437_to_utf8(static_cast<const uint8_t*>(in), length), out, capacity,
                   needed);
  });
}

int msgbase_utf8_to_cp437(const void* in, size_t length, char* out, size_t capacity,
                          size_t* needed) {
  if (in == nullptr && length != 0) return MSGBASE_MISUSE;
  return capi::guarded(nullptr, [&] {
    std::string converted;
    if (!msgbase::utf8_to_cp437(std::string(static_cast<const char*>(in), length), converted)) {
      // Returns before deliver, so neither `out` nor `*needed` is written for text that can't be
      // converted.
      return static_cast<int>(MSGBASE_BAD_TEXT);
    }
    return deliver(converted, out, capacity, needed);
  });
}

}  // extern "C"
