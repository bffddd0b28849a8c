#include <statprobe/spawn_pipe.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <unistd.h>

#include "c_space.h"
#include "close_inherited.h"
#include "fd_above_stderr.h"

using statprobe::is_c_space;

namespace {

constexpr int SPAWN_MAX_WORDS = 9;
constexpr long SPAWN_DEFAULT_OPEN_MAX = 64;
constexpr int SPAWN_IDENTITY_FAILED = 77;
constexpr uid_t SPAWN_SAME_USER = static_cast<uid_t>(-1);
constexpr gid_t SPAWN_SAME_GROUP = static_cast<gid_t>(-1);

// Only the one-character texts "r" and "w"; the second character is looked
// at only when the first is not the terminating NUL.
bool mode_is_valid(const char *mode)
{
    return (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0';
}

// ---------------------------------------------------------------------------
// Child side: everything the forked child runs, from fork to execve.
//
// The child is a copy of a single-threaded caller, so the allocator's lock
// cannot be held by a thread that no longer exists: g_try_malloc, strdup
// and g_free are usable here, besides sysconf and the async-signal-safe
// system calls (close, close_range, dup2, fcntl, signal, setgroups,
// seteuid, setgid, setuid, execve, _exit).  What is not usable:
// - g_malloc and the like, which abort on exhausted memory: a failed
//   allocation ends the child with ENOMEM, a status the caller can read,
//   never with a signal;
// - objects with destructors and exceptions: nothing may unwind back into
//   the caller's frames, which belong to the parent's program;
// - stdio: its buffers are copies of the parent's, and flushing them would
//   write the parent's pending output a second time, into the pipe in mode
//   "r";
// - exit: it flushes those buffers and runs the parent's exit handlers.
//   Every way out of the child is execve or _exit.
// ---------------------------------------------------------------------------

// Splits command at white space into at most nine words, the rest of the
// text dropped: a GLib-allocated vector of strdup'd words ended by a null
// entry, never freed since the child execs or ends.  Exhausted memory ends
// the child with ENOMEM.
char **split_command(const char *command)
{
    char **words = static_cast<char **>(g_try_malloc(sizeof(char *) * (SPAWN_MAX_WORDS + 1)));
    char *scratch = static_cast<char *>(g_try_malloc(strlen(command) + 1));
    if (words == nullptr || scratch == nullptr)
        _exit(ENOMEM);
    int count = 0;
    const char *p = command;
    while (*p != '\0' && count < SPAWN_MAX_WORDS) {
        // Separators can remain here only at the start; a command of
        // separators only thus gives one empty word.
        while (is_c_space(*p))
            ++p;
        size_t length = 0;
        while (*p != '\0' && !is_c_space(*p))
            scratch[length++] = *p++;
        scratch[length] = '\0';
        words[count] = strdup(scratch);
        if (words[count] == nullptr)
            _exit(ENOMEM);
        ++count;
        while (is_c_space(*p))
            ++p;
    }
    words[count] = nullptr;
    g_free(scratch);
    return words;
}

// Becomes gid and uid, each unless -1.  A user change goes through the
// superuser, which also sheds its own supplementary groups first: the
// program keeps only the given group, or none.  A group given alone is set
// under the current effective identity.  Returns false when a call fails.
bool change_identity(uid_t uid, gid_t gid)
{
    if (uid != SPAWN_SAME_USER) {
        if (seteuid(0) != 0)
            return false;
        if (setgroups(gid != SPAWN_SAME_GROUP ? 1 : 0, &gid) != 0)
            return false;
    }
    if (gid != SPAWN_SAME_GROUP && setgid(gid) != 0)
        return false;
    if (uid != SPAWN_SAME_USER && setuid(uid) != 0)
        return false;
    return true;
}

// The child's whole life: leaves only the pipe open, on descriptor 1
// (mode "r") or 0 (mode "w"), and executes the command.  Ends with 77 when
// the identity change fails, with errno when the descriptors or the
// execution fail, with ENOMEM when memory is exhausted.
[[noreturn]] void run_child(const char *command, bool read_mode, const int ends[2],
                            char *const *envp, uid_t uid, gid_t gid)
{
    int parent_end = read_mode ? ends[0] : ends[1];
    int child_end = read_mode ? ends[1] : ends[0];

    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0)
        limit = SPAWN_DEFAULT_OPEN_MAX;
    statprobe::close_inherited_but(ends[0], ends[1], limit);
    int target = read_mode ? STDOUT_FILENO : STDIN_FILENO;
    if (close(parent_end) != 0)
        _exit(errno);
    // Both ends are close-on-exec; dup2 clears the flag on the copy, which
    // thus reaches the program, and the end under its own number goes at
    // execve.  A child's end that already is the target has no copy made:
    // its flag is cleared here.
    if (child_end == target) {
        if (fcntl(target, F_SETFD, 0) != 0)
            _exit(errno);
    } else if (dup2(child_end, target) < 0) {
        _exit(errno);
    }

    char **words = split_command(command);
    if (!change_identity(uid, gid))
        _exit(SPAWN_IDENTITY_FAILED);

    // An ignored SIGPIPE would survive execve; the program expects the
    // default, to end when its reader goes away.
    signal(SIGPIPE, SIG_DFL);

    // An empty command has no path: run nothing, as for an empty path.
    if (words[0] == nullptr)
        _exit(ENOENT);
    execve(words[0], words, envp);
    _exit(errno);
}

// End of the child side.
// ---------------------------------------------------------------------------

}  // namespace

FILE *spawn_pipe_as(const char *command, const char *mode, char *const *envp, pid_t *pid_out,
                    uid_t uid, gid_t gid)
{
    if (mode == nullptr || command == nullptr || !mode_is_valid(mode)) {
        errno = EINVAL;
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return nullptr;
    bool read_mode = mode[0] == 'r';
    // A caller with standard descriptors closed gets the pipe on them: its
    // end must not stay there, or its next printf would feed the program.
    int &parent_end = read_mode ? ends[0] : ends[1];
    parent_end = statprobe::move_above_stderr(parent_end);
    if (parent_end < 0) {
        int saved_errno = errno;
        close(read_mode ? ends[1] : ends[0]);
        errno = saved_errno;
        return nullptr;
    }

    pid_t pid = fork();
    if (pid < 0) {
        int saved_errno = errno;
        close(ends[0]);
        close(ends[1]);
        errno = saved_errno;
        return nullptr;
    }
    if (pid == 0)
        run_child(command, read_mode, ends, envp, uid, gid);

    *pid_out = pid;
    close(read_mode ? ends[1] : ends[0]);
    FILE *stream = fdopen(parent_end, mode);
    if (stream == nullptr) {
        // The child sees its pipe end go away and ends; the caller reaps
        // it through *pid_out.
        int saved_errno = errno;
        close(parent_end);
        errno = saved_errno;
    }
    return stream;
}

FILE *spawn_pipe(const char *command, const char *mode, char *const *envp, pid_t *pid_out)
{
    return spawn_pipe_as(command, mode, envp, pid_out, static_cast<uid_t>(-1),
                         static_cast<gid_t>(-1));
}
