// The command line's login step and the password prompt (see Kez_Cli.h).
//
// The prompt reads the terminal with echo off. Everything that could put the terminal back (the crash handling for
// Ctrl+C, handlers for SIGTERM, SIGHUP and SIGQUIT) is in place before echo goes off, and the settings put back are
// exactly those found, so a terminal that had echo off keeps it off.
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Kez_Debug.h"
#include "Kez_Vault.h"
#include "Runtime/Context.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"
#include "mbedtls/Mbedtls_Bridge.h"

namespace {

constexpr std::string_view BOT_EMAIL = "bot";
constexpr std::string_view CONFIRM_PASSWORD_PROMPT = "Confirm Password:";

// Signals whose default action would end the process with echo still off. Ctrl+C (SIGINT) is the crash handling's.
constexpr int PASSWORD_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};

// The terminal as it was before echo went off, for the signal handlers below. Set while a password is read.
struct Password_Terminal {
    termios saved{};
    struct sigaction previous[std::size(PASSWORD_SIGNALS)] = {};
};
Password_Terminal password_terminal;

// Puts the terminal back and ends the process by the signal's default action (async-signal-safe calls only).
void restore_terminal_and_raise(int signal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &password_terminal.saved);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}

void watch_password_signals() {
    struct sigaction action = {};
    action.sa_handler = restore_terminal_and_raise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(PASSWORD_SIGNALS); i++)
        sigaction(PASSWORD_SIGNALS[i], &action, &password_terminal.previous[i]);
}

void unwatch_password_signals() {
    for (size_t i = 0; i < std::size(PASSWORD_SIGNALS); i++)
        sigaction(PASSWORD_SIGNALS[i], &password_terminal.previous[i], nullptr);
}

void wipe(std::span<char> bytes) {
    if (!bytes.empty()) mbedtls_platform_zeroize(bytes.data(), bytes.size());
}

} // namespace
Kez_Cli_Password kez_cli_read_password_talloc(Kez_Cli *, std::string_view prompt) {
    auto *storage = static_cast<char *>(context.temporary_storage->allocate(KEZ_MAX_PASSWORD_LENGTH));
    Kez_Password_Scanner scanner;
    scanner.buffer = {storage, static_cast<size_t>(KEZ_MAX_PASSWORD_LENGTH)};
    std::memset(storage, 0, static_cast<size_t>(KEZ_MAX_PASSWORD_LENGTH));

    termios saved{};
    int result = tcgetattr(STDIN_FILENO, &saved);
    if (result != 0) {
        const int error_number = errno;
        kez_log(Kez_Log_Level::ERROR,
                "Failed to get terminal settings (error %), in order to be able to turn off echo for your password to "
                "not be visible. For security reasons, aborting the login command.",
                result);
        kez_log(Kez_Log_Level::DEBUG, "%\n", error_number);
        kez_exit_process(1);
    }
    // Everything that could put the terminal back is in place before echo goes off.
    password_terminal.saved = saved;
    kez_crash_set_terminal_to_restore(STDIN_FILENO, saved);
    watch_password_signals();
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    result = tcsetattr(STDIN_FILENO, TCSANOW, &hidden);
    if (result != 0) {
        unwatch_password_signals();
        kez_crash_clear_terminal_to_restore();
        kez_log(Kez_Log_Level::ERROR,
                "Failed to set echo off in the terminal (error %). Without this your password would be visible, so "
                "for security reasons we're aborting the login command.",
                result);
        kez_exit_process(1);
    }

    // The prompt only once echo is off, so that nothing typed after it shows.
    kez_cli_write_stdout(prompt);
    while (!scanner.finished) {
        uint8_t byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            kez_password_scan_end(scanner, got < 0);
            break;
        }
        kez_password_scan(scanner, {&byte, 1});
        byte = 0;
    }

    // Exactly the settings found: a terminal that had echo off before keeps it off.
    result = tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    unwatch_password_signals();
    kez_crash_clear_terminal_to_restore();
    if (result != 0)
        kez_log(Kez_Log_Level::WARN,
                "Failed to put back echo in the terminal (error %)! This shouldn't happen since we just successfully "
                "changed it before. Try to run 'stty echo' after Kez is finished to bring back terminal typing echo.",
                result);
    kez_cli_write_stdout("\n");
    return {scanner.buffer.first(static_cast<size_t>(scanner.length)), scanner.error};
}

Kez_Cli_Error kez_cli_login(Kez_Cli *cli) {
    Kez_Client &client = *cli->client;
    if (client.login_state == Kez_Login_State::NONE) {
        if (client.email == BOT_EMAIL) {
            kez_client_login(client, {});
            return Kez_Cli_Error::NONE;
        }
        const Kez_Login *saved = kez_app_get_login(app, client.host, client.port, client.email);
        if (saved && !kez_auth_hash_is_zero(saved->token_hash)) {
            kez_client_login(client, {});
            return Kez_Cli_Error::NONE;
        }
        client.login_state = Kez_Login_State::INPUT_PASSWORD;
    }

    // A failed prompt keeps the login state, so the next step asks again for what the server wants (a first password
    // is never set from a single typing).
    Kez_Cli_Password first =
        kez_cli_read_password_talloc(cli, tprint("Password (min % characters):", KEZ_MIN_PASSWORD_LENGTH));
    Kez_Cli_Error result = first.error;
    if (result == Kez_Cli_Error::NONE && client.login_state == Kez_Login_State::INPUT_AND_CONFIRM_PASSWORD) {
        Kez_Cli_Password second = kez_cli_read_password_talloc(cli, CONFIRM_PASSWORD_PROMPT);
        if (second.error != Kez_Cli_Error::NONE)
            result = second.error;
        else if (second.password.size() != first.password.size() ||
                 std::memcmp(second.password.data(), first.password.data(), first.password.size()) != 0)
            result = Kez_Cli_Error::PASSWORD_DOESNT_MATCH;
        wipe({second.password.data(), static_cast<size_t>(KEZ_MAX_PASSWORD_LENGTH)});
    }
    if (result == Kez_Cli_Error::NONE) {
        kez_client_login(client, {first.password.data(), first.password.size()});
        client.login_state = Kez_Login_State::NONE;
    }
    wipe({first.password.data(), static_cast<size_t>(KEZ_MAX_PASSWORD_LENGTH)});
    return result;
}
