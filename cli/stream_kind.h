// What a program's output stream is: a terminal, or systemd's journal.
#pragma once

namespace cli {

// Whether descriptor `fd` is a terminal.
bool is_terminal(int fd);

// Whether descriptor `fd` is the stream JOURNAL_STREAM ("DEVICE:INODE", and
// nothing after) names: the journal, as systemd connects a service's output.
bool is_journal(int fd);

}  // namespace cli
