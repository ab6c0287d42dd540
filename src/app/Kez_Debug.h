// Crash handling: what the process does when a fatal signal or Ctrl+C hits it.
//
// kez_install_crash_handling() catches SIGSEGV, SIGTRAP, SIGFPE, SIGBUS, SIGILL and SIGINT; a server adds SIGTERM
// (kez_crash_stop_signals_end_cleanly). On one of them the handler, which never returns:
//   1. restores the terminal settings a password prompt registered (echo back on);
//   2. prints one line on standard output: "Got Ctrl+C signal" (SIGINT), "Breakpoint hit." (SIGTRAP),
//      "Got signal 11, faulty address is 0x..., from 0x..." (SIGSEGV), "Got signal N" (the others);
//   3. collects up to 64 return addresses of the interrupted stack, without the handler's own frames;
//   4. except for SIGINT and SIGTERM, runs `gcore -o <dump> <pid>` found on PATH and waits for it; the dump is
//      <dump folder>fulldump-<executable name without extension>_<yyyy>_<mm>_<dd>-<hh>h_<mm>m_<ss>s.dmp (UTC), mode
//      0600, and is remembered only when gcore wrote it; without gcore a notice says that a dump needs it. gcore
//      writes into a fresh folder of this process (<dump folder>kez-crash-<pid>-<n>/, 0700); the dump is then moved
//      to its name only if nothing stands there (a link is never followed), else it stays in that folder;
//   5. calls kez_crash_handler, which writes what the stream still buffers, ends a cut line, then writes "Got Ctrl+C
//      signal" or "Got signal N" and (not for SIGTERM) one line per frame (the procedure's name, its offset and the
//      address) into every log of `all_files`, copies each log beside the dump (<dump>_log.txt, or <dump>_log_<n>.txt
//      with several logs; new files of mode 0600, skipped when the name is taken; not for SIGINT or SIGTERM nor
//      without a dump), closes the logs and closes `server_listen_socket`;
//   6. ends the process with exit status 4, running no further clean-up; a server stopped by SIGINT or SIGTERM ends
//      with 0 instead, as a stop that was asked for is no failure.
//
// Everything the handler touches is prepared when it is installed (paths, buffers, the unwinder), and it calls only
// async-signal-safe system calls, so a crash inside malloc or stdio, or Ctrl+C at any moment, still ends with its
// status and complete logs. A second fault while handling ends the process with status 4 at once.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

// The server's listening socket descriptor, -1 while none is open. The server sets it once it listens and resets it
// when it closes the socket; the crash handler closes it so that the port is released at once.
extern std::atomic<int> server_listen_socket;

constexpr int KEZ_CRASH_EXIT_STATUS = 4;
constexpr int KEZ_CRASH_MAX_FRAMES = 64;

// Installs the signal handlers and registers kez_crash_handler as the crash callback. Call it first thing in main;
// calling it again only re-installs the handlers.
void kez_install_crash_handling();

// Sets the folder that dumps and log copies are written into (a trailing '/' is added when missing) and creates it,
// one level, readable by its owner only (0700): a core dump holds tokens and keys. An existing folder of ours is
// narrowed to 0700 as well. Until this is called, dumps go to the current folder. False when the path is too long
// (the folder is then left as it was) or the folder cannot be created (the path is still taken).
bool kez_crash_set_dump_folder(std::string_view folder);

// For a server: SIGTERM (a service manager's stop) is caught as Ctrl+C is, and both end the process with status 0.
// Call it after kez_install_crash_handling; a command's Ctrl+C keeps status 4 and its SIGTERM the default action.
void kez_crash_stop_signals_end_cleanly();

// A password prompt that switches terminal echo off registers the settings to put back, so that Ctrl+C while the
// user types does not leave the terminal without echo; it clears them once it has restored the terminal itself.
void kez_crash_set_terminal_to_restore(int fd, const termios &settings);
void kez_crash_clear_terminal_to_restore();

// The program's part of a crash, run inside the signal handler (nothing else calls it): writes the report into every
// open log, copies the logs beside the dump when one was written and the signal is not SIGINT, closes the logs and
// the listening socket. `traces` are the return addresses of the frames, innermost first; each is symbolised into
// the logs as one line.
void kez_crash_handler(int64_t exception_code, std::span<void *const> traces);
