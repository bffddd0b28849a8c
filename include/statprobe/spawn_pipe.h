/* Command pipe launcher: runs a program, without a shell, on one end of a
 * new pipe, and hands the caller a stdio stream on the other end.
 *
 * The command text is split at C-locale white space into at most nine words
 * (quotes and backslashes are ordinary characters); the first word is the
 * program's path, executed as it stands, with no search path.  The program
 * gets envp as its whole environment, the pipe on descriptor 1 (mode "r") or
 * 0 (mode "w") and no other descriptor, whatever the caller has open:
 * where the kernel has close_range the child closes every inherited
 * descriptor, elsewhere those below the open-files limit.  The caller's end
 * of the pipe is close-on-exec and above 2, so it reaches no other program
 * the caller starts and never stands in for a standard stream.  The child
 * allocates before it executes the program, so call these only from a
 * single-threaded process. */
#ifndef STATPROBE_SPAWN_PIPE_H
#define STATPROBE_SPAWN_PIPE_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts command with its output on the returned stream (mode "r") or its
 * input fed by it (mode "w"), as user uid and group gid ((uid_t)-1 and
 * (gid_t)-1: unchanged).  Stores the child's id in *pid_out once it exists.
 * Returns the stream, which the caller closes with fclose before reaping the
 * child with waitpid; or null with errno set: EINVAL for a null or bad mode
 * or a null command, otherwise as pipe2, fcntl, fork or fdopen set it
 * (after a failed fdopen the child exists and *pid_out is its id).  A child that
 * cannot change identity exits 77; one that cannot set up its descriptors or
 * execute the program exits with that errno value, one that runs out of
 * memory with ENOMEM.  A user given without a group changes the user only:
 * the program keeps the caller's group ids, with no supplementary groups. */
FILE *spawn_pipe_as(const char *command, const char *mode, char *const *envp, pid_t *pid_out,
                    uid_t uid, gid_t gid);

/* spawn_pipe_as with uid and gid both (uid_t)-1 and (gid_t)-1: the program
 * keeps the caller's identity. */
FILE *spawn_pipe(const char *command, const char *mode, char *const *envp, pid_t *pid_out);

#ifdef __cplusplus
}
#endif

#endif
