#include "line_input.h"

#include <csetjmp>
#include <csignal>
#include <unistd.h>

namespace {

// Process-wide state of the timeout guard.  There is one alarm timer and one
// SIGALRM action per process, so there is one jump point and one saved
// action too: at most one timed read runs at a time, in a single thread.
sigjmp_buf timeout_jump;
struct sigaction timeout_saved_action;

// The SIGALRM handler.  It runs with SIGALRM held off (flags 0); the jump
// restores the mask saved with timeout_jump, which makes SIGALRM deliverable
// again for the next timed read.
[[noreturn]] void timeout_fire(int)
{
    siglongjmp(timeout_jump, 1);
}

void timeout_arm(int seconds)
{
    struct sigaction action = {};
    action.sa_handler = timeout_fire;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &timeout_saved_action);
    if (seconds > 0)
        alarm(static_cast<unsigned>(seconds));
}

// Cancel the alarm before the earlier action comes back, so that an alarm
// started by a timed read never reaches the caller's handler.
void timeout_disarm()
{
    alarm(0);
    sigaction(SIGALRM, &timeout_saved_action, nullptr);
}

// White space of the C locale, whatever locale the process has set.
bool is_c_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The stream is read without its lock: the process is single-threaded, and
// a jump out of a locked stdio call would leave the lock taken.
void skip_space(FILE *stream)
{
    int c = getc_unlocked(stream);
    while (is_c_space(c))
        c = getc_unlocked(stream);
    ungetc(c, stream);  // does nothing at end of input
}

// Untimed read of one line into buf (size >= 1): a count, LF included,
// LINE_EOF or LINE_TOO_LONG.  On LINE_TOO_LONG, size - 1 characters and NUL
// are stored and the character that stopped the read is pushed back.
int fetch_line(FILE *stream, char *buf, int size)
{
    int count = 0;
    int c = getc_unlocked(stream);
    while (c != EOF && c != '\n' && count < size - 1) {
        buf[count++] = static_cast<char>(c);
        c = getc_unlocked(stream);
    }
    buf[count] = '\0';
    if (c == EOF)
        return LINE_EOF;
    if (count == size - 1) {
        ungetc(c, stream);
        return LINE_TOO_LONG;
    }
    buf[count] = '\n';
    buf[count + 1] = '\0';
    return count + 1;
}

int fold_crlf(char *buf, int count, int flags)
{
    if (count > 1 && (flags & LINE_CRLF_TO_LF) && buf[count - 2] == '\r' &&
        buf[count - 1] == '\n') {
        buf[count - 2] = '\n';
        buf[count - 1] = '\0';
        return count - 1;
    }
    return count;
}

}  // namespace

// Jump territory: from sigsetjmp to timeout_disarm, timeout_fire may land
// here at any instant, passing over every frame in between without clean-up.
// Nothing in that stretch may own a resource or have a destructor, and no
// local that changes after sigsetjmp is read on the jump path.
int fetch_line_timed(FILE *stream, char *buf, int size, int timeout, int flags)
{
    if (sigsetjmp(timeout_jump, 1) != 0) {
        timeout_disarm();
        return LINE_TIMEOUT;
    }
    timeout_arm(timeout);
    if (flags & LINE_SKIP_SPACE)
        skip_space(stream);
    int count = fetch_line(stream, buf, size);
    timeout_disarm();

    // After the guard: folding cannot be cut short by the alarm.
    return count > 0 ? fold_crlf(buf, count, flags) : count;
}
