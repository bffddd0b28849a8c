/* libstatprobe from C: runs /bin/echo through spawn_pipe and reads its line
 * with fetch_line_timed, then reads one line of any length from standard
 * input with fetch_line_timed_grow.
 *
 *   cc echo_lines.c $(pkg-config --cflags --libs statprobe) -o echo_lines
 *   printf '%s\n' "a line of any length" | ./echo_lines */
#include <statprobe/line_input.h>
#include <statprobe/spawn_pipe.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char **environ;

int main(void)
{
    pid_t pid;
    int status;
    char line[64];
    char *long_line = NULL;
    int size = 16; /* the first block, and each enlargement */
    int n;

    FILE *echo = spawn_pipe("/bin/echo hello from echo", "r", environ, &pid);
    if (echo == NULL) {
        perror("spawn_pipe");
        return 1;
    }
    n = fetch_line_timed(echo, line, sizeof line, 5, LINE_SKIP_SPACE | LINE_CRLF_TO_LF);
    fclose(echo);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        n < 0) {
        fprintf(stderr, "echo failed\n");
        return 1;
    }
    printf("echo said: %s", line);

    n = fetch_line_timed_grow(stdin, &long_line, &size, 10, LINE_CRLF_TO_LF);
    if (n > 0)
        printf("standard input's first line: %d characters\n", n);
    else
        printf("no line on standard input (%s)\n", n == LINE_TIMEOUT ? "timeout" : "end of input");
    free(long_line);
    return n > 0 ? 0 : 1;
}
