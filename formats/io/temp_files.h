// SPDX-License-Identifier: MIT
// Temporary files: made unnamed (O_TMPFILE) where the kernel and the file
// system allow, else named and listed, so that a signal that ends the
// process removes the named ones still in flight.
#ifndef TSRASTER_FORMATS_IO_TEMP_FILES_H
#define TSRASTER_FORMATS_IO_TEMP_FILES_H

#include <string>

namespace tsras_tool {

// Removes the named temporary files still in flight when a signal whose
// default action ends the process arrives (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGUSR1, SIGALRM, SIGXCPU, real-time signals, ...), then lets that signal
// end it, so the exit status still names the signal. A signal ignored or
// handled when this is called is left as it is. Call once, early.
// (Unnamed temporary files need no removal: they vanish with the process.)
void install_cleanup_handlers();

// A function those handlers call on SIGINT, SIGTERM or SIGHUP (an
// interruption, rather than a fault), after removing the temporary files and
// before the signal ends the process: a batch says there how far it got. It
// runs in a signal handler, so it may only touch lock-free atomics and call
// async-signal-safe functions (write(2)). Null: none.
void set_interruption_note(void (*note)(int signal_number));

namespace io {

// Lists a named temporary file for removal on a signal: the slot, or -1
// when the list is full or the name too long.
int register_temp(const std::string& path);
// Takes a slot register_temp() gave (or -1) off the list.
void unregister_temp(int slot);

// $TMPDIR (else /tmp), ending in '/'.
std::string temporary_directory();

// A temporary file that create_temporary() made.
struct TemporaryFile {
  int fd = -1;        // open for reading and writing
  std::string path;   // the name to open it by: "/proc/self/fd/N", or `name`
  std::string name;   // its name in the directory, when it has one
  int slot = -1;      // `name` in the cleanup list
};

// A new temporary file in `directory` ("dir/", or "" for the current one):
// unnamed where it can be, else `prefix` and six random characters, listed
// for removal. With `keep_name` false, a named file that /proc/self/fd
// reaches is unlinked at once, as good as unnamed. Returns 0, or the errno
// of the failure.
int create_temporary(const std::string& directory, const std::string& prefix, bool keep_name, TemporaryFile* file);

}  // namespace io
}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_IO_TEMP_FILES_H
